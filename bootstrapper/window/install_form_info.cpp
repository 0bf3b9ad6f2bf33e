/*
 * Builds the form's values from the agent's record: separators are normalised first, then the
 * parent folder is cut out of the path by text search alone, without touching the disk.
 */
#include "bootstrapper/window/install_form_info.h"

#include <algorithm>

#include "agent/protocol/product_records.h"

namespace Bootstrapper {
namespace {

std::string WithSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

InstallFormInfo::InstallFormInfo(const Agent::InstallFormValues& form)
    : installPath(WithSlashes(form.gameDir.gameDir)),
      folderName(WithSlashes(form.gameDir.dirname)),
      requiredSpace(form.gameDir.requiredSpace),
      folderError(form.gameDir.error) {
    // Set in the body because parentPath is declared before folderName, so an initialiser would
    // read folderName before it is constructed.
    parentPath = ParentPathOf(installPath, folderName);
}

std::string ParentPathOf(const std::string& installPath, const std::string& folderName) {
    if (folderName.empty() || folderName.size() > installPath.size())
        return installPath;
    const size_t at = installPath.rfind(folderName);
    if (at == std::string::npos || at == 0)
        return installPath;
    if (at <= 2)
        return installPath.substr(0, 1);
    // Drops the separator too: "C:/Games/App" with "App" has `at` 9 and gives "C:/Games".
    return installPath.substr(0, at - 1);
}

}  // namespace Bootstrapper
