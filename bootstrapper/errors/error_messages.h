// The process-wide registry of error-message tables and the message lookups built on it.
//
// Life cycle: LoadErrorTables once (the bootstrap's constructor, main thread) before any thread
// reads messages; LocalizeErrorTables whenever the language changes (main thread) while the
// engine thread may be reading; FreeErrorTables after every reader has stopped (the bootstrap's
// destructor, after the engine thread has been joined). The registry itself takes no lock:
// loading and freeing must not overlap readers, while a language change may (each table swaps
// its selection atomically). Before LoadErrorTables and after FreeErrorTables every message is
// empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/errors/localized_error_table.h"

namespace Bootstrapper {

// One entry of the category table: a category code and its table's bytes (borrowed; they must
// outlive the registry's use of them).
struct ErrorCategory {
    const char* code;  // "AGT", "BTS"
    std::span<const unsigned char> table;
};

// The built-in category table: "AGT" with the agent table, then "BTS" with the engine table.
std::span<const ErrorCategory> GetErrorCategories();

// Builds one table per category, selects `currentLanguage` in each (an unknown language keeps
// enUS) and stores it under its category code, replacing what was there. The engine passes the
// window's current language (the string table's GetCurrentLanguage). The second form takes its
// own category table (tests, tools).
void LoadErrorTables(std::string_view currentLanguage);
void LoadErrorTables(std::string_view currentLanguage, std::span<const ErrorCategory> categories);

// Selects `language` in every loaded table; a table without it keeps its selection.
void LocalizeErrorTables(std::string_view language);

// Deletes every table and empties the registry.
void FreeErrorTables();

// The language given to the last LoadErrorTables (empty before and after).
std::string GetErrorTablesLoadLanguage();

// The loaded table of a category, or null (not owned; valid until FreeErrorTables).
const LocalizedErrorTable* FindErrorTable(std::string_view category);

// The engine message of `code` in the selected language with its placeholders filled from
// `details`. A code without text gets the kAgentCodeWithoutTextCode message with "error_code" =
// the code in decimal. Empty when the "BTS" table is not loaded.
std::string GetBootstrapperErrorMessage(int32_t code, const ErrorDetails& details);

// The agent message of `agentCode` with placeholders filled from `details`. A code without text
// gets GetBootstrapperErrorMessage(kAgentCodeWithoutTextCode, {"error_code": the agent code in
// decimal}) and `details` is not used. Empty when the "AGT" table is not loaded.
std::string GetAgentErrorMessage(int32_t agentCode, const ErrorDetails& details);

// Code text and message of an exception as the error screen shows them: the agent's code text
// and message when the exception carries an agent code, else the engine's.
struct ErrorScreenText {
    std::string codeText;
    std::string message;
};
ErrorScreenText GetErrorScreenText(const BootstrapperException& exception);

}  // namespace Bootstrapper
