// Setup archives for the engine's tests: the ones make-setup-archive writes for the bundle
// (tools/make_setup_archive/setup_archive.h), under the names the tests use.
#pragma once

#include "tools/make_setup_archive/setup_archive.h"

namespace Bootstrapper::testing {

using SetupArchive::AgentEntries;
using SetupArchive::AgentInfoPlist;
using SetupArchive::ArchiveEntries;
using SetupArchive::BuildSetupArchive;
using SetupArchive::MD5Text;

}  // namespace Bootstrapper::testing
