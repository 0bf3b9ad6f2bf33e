/*
 * Hands the screens' answers to the engine and answers their questions about the run. Every
 * BootstrapAnswers method but the disk space query makes one call on the borrowed Bootstrap, so no
 * answer is kept here and the object must not be used after that Bootstrap is gone.
 */
#include "gui/controller_services.h"

#include "bootstrapper/agent/disk_space.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator/locator.h"
#include "core/string/ascii.h"

namespace Bootstrapper {

std::string DefaultWindowLocator::GetLocaleCode() const {
    return locator_->GetCurrentLanguage();
}

std::string DefaultWindowLocator::GetProductUidUpper() const {
    return Corvalen::String::Ascii::ToUpper(locator_->GetProductUid());
}

int32_t DefaultWindowLocator::GetInstalledClientBuild(int32_t /*kind*/) const {
    return -1;
}

void BootstrapAnswers::OnLanguageSelected() {
    bootstrap_.OnLanguageSelected();
}

void BootstrapAnswers::SetSelectedListItem(const std::string& value) {
    bootstrap_.SetSelectedListItem(value);
}

void BootstrapAnswers::SetShortcutChecked(bool checked) {
    bootstrap_.SetShortcutChecked(checked);
}

void BootstrapAnswers::SetCreateShortcut(bool create) {
    bootstrap_.SetCreateShortcut(create);
}

void BootstrapAnswers::SetInstallLocation(const std::string& path) {
    bootstrap_.SetInstallLocation(path);
}

void BootstrapAnswers::ConfirmInstall() {
    bootstrap_.ConfirmInstall();
}

void BootstrapAnswers::ConfirmUpdate() {
    bootstrap_.ConfirmUpdate();
}

void BootstrapAnswers::SetLaunchRequested(bool requested) {
    bootstrap_.SetLaunchRequested(requested);
}

void BootstrapAnswers::RequestRepair() {
    bootstrap_.RequestRepair();
}

int64_t BootstrapAnswers::GetAvailableDiskSpace(const std::string& path) {
    // The namespace has to be spelled out: inside this class the bare name finds the member
    // itself, and the call would recurse without end instead of reaching the free function.
    return Bootstrapper::GetAvailableDiskSpace(path);
}

}  // namespace Bootstrapper
