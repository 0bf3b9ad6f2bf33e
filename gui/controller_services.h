// What the GUI controller's screens ask of the engine's side: the run's locale and product
// facts (WindowLocator) and the user's answers handed to the engine (EngineAnswers).
//
// The controller owns one of each. The defaults answer from the engine, the settings and the
// string table; tests of the screens put recording ones in their place, so no engine state and
// no outside program is needed to see what an action told the engine.
//
// Threads: main thread only (the controller's screen operations). The defaults store into the
// engine's atomics and locks, which the engine's thread reads.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

class Bootstrap;

// The run's locale and product, as the screens' addresses and reports need them.
class WindowLocator {
public:
    virtual ~WindowLocator() = default;
    // The run's locale code ("enUS"): the string table's current language.
    virtual std::string GetLocaleCode() const = 0;
    // The desktop application's product uid, upper-cased.
    virtual std::string GetProductUidUpper() const = 0;
    // The build of the installed desktop application of release kind `kind` (1 retail, 2 beta);
    // -1 when it is not known.
    virtual int32_t GetInstalledClientBuild(int32_t kind) const = 0;
};

// The default: the current language, the ProductUid setting, builds unknown (-1).
class DefaultWindowLocator : public WindowLocator {
public:
    std::string GetLocaleCode() const override;
    std::string GetProductUidUpper() const override;
    int32_t GetInstalledClientBuild(int32_t kind) const override;
};

// The user's answers, stored for the engine's thread; none of them waits.
class EngineAnswers {
public:
    virtual ~EngineAnswers() = default;
    virtual void OnLanguageSelected() = 0;
    virtual void SetSelectedListItem(const std::string& value) = 0;
    virtual void SetShortcutChecked(bool checked) = 0;
    virtual void SetCreateShortcut(bool create) = 0;
    virtual void SetInstallLocation(const std::string& path) = 0;
    virtual void ConfirmInstall() = 0;
    virtual void ConfirmUpdate() = 0;
    virtual void SetLaunchRequested(bool requested) = 0;
    virtual void RequestRepair() = 0;
    // Free bytes for an install location (0 when unknown).
    virtual int64_t GetAvailableDiskSpace(const std::string& path) = 0;
};

// The default: the engine's own operations. `bootstrap` is not owned and outlives this.
class BootstrapAnswers : public EngineAnswers {
public:
    explicit BootstrapAnswers(Bootstrap& bootstrap) : bootstrap_(bootstrap) {}
    void OnLanguageSelected() override;
    void SetSelectedListItem(const std::string& value) override;
    void SetShortcutChecked(bool checked) override;
    void SetCreateShortcut(bool create) override;
    void SetInstallLocation(const std::string& path) override;
    void ConfirmInstall() override;
    void ConfirmUpdate() override;
    void SetLaunchRequested(bool requested) override;
    void RequestRepair() override;
    int64_t GetAvailableDiskSpace(const std::string& path) override;

private:
    Bootstrap& bootstrap_;
};

}  // namespace Bootstrapper
