#include "gui/controller_services.h"

#include <cctype>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/localized_strings.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/settings/settings_reader.h"

namespace Bootstrapper {

std::string DefaultWindowLocator::GetLocaleCode() const {
    return GetCurrentLanguage();
}

std::string DefaultWindowLocator::GetProductUidUpper() const {
    std::string uid = SettingsReader::Instance()->GetProductUid();
    for (char& c : uid)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return uid;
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

// The engine takes the install-form answers through its agent glue; until that is in place
// they are only logged.
void BootstrapAnswers::SetCreateShortcut(bool create) {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG) << "Create shortcut: " << create;
}

void BootstrapAnswers::SetInstallLocation(const std::string& path) {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG) << "Install location: " << path;
}

void BootstrapAnswers::ConfirmInstall() {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG) << "Install confirmed";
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

int64_t BootstrapAnswers::GetAvailableDiskSpace(const std::string& /*path*/) {
    return 0;
}

}  // namespace Bootstrapper
