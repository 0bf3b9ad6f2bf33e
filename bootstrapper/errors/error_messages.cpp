/*
 * Keeps one table per category in a process-wide registry and turns error numbers into filled-in
 * messages. Loading builds the tables and selects a language, lookups copy a text and replace its
 * placeholders, and freeing drops everything. A number without text, engine or agent, ends up at
 * one generic engine message, so agent messages partly depend on the engine table too.
 */
#include "bootstrapper/errors/error_messages.h"

#include <map>
#include <memory>

#include "bootstrapper/errors/builtin_error_tables.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/errors/placeholders.h"

namespace Bootstrapper {
namespace {

const ErrorCategory kCategories[] = {
    {kAgentErrorCategory, {kAgentErrorTable, kAgentErrorTableSize}},
    {kEngineErrorCategory, {kEngineErrorTable, kEngineErrorTableSize}},
};

struct Registry {
    // The transparent comparison lets a string_view be looked up without building a std::string
    // first.
    std::map<std::string, std::unique_ptr<LocalizedErrorTable>, std::less<>> tables;
    std::string loadLanguage;
};

Registry& GetRegistry() {
    static Registry registry;  // built on first use, so any static initialiser may call in
    return registry;
}

// Passes a new details map holding only the number, so the caller's own details cannot reach the
// generic text.
std::string WithoutTextMessage(int32_t code) {
    return GetBootstrapperErrorMessage(kAgentCodeWithoutTextCode,
                                       ErrorDetails{{"error_code", std::to_string(code)}});
}

}  // namespace

std::span<const ErrorCategory> GetErrorCategories() {
    return kCategories;
}

void LoadErrorTables(std::string_view currentLanguage) {
    LoadErrorTables(currentLanguage, GetErrorCategories());
}

void LoadErrorTables(std::string_view currentLanguage, std::span<const ErrorCategory> categories) {
    Registry& registry = GetRegistry();
    for (const ErrorCategory& category : categories) {
        auto table = std::make_unique<LocalizedErrorTable>(category.table);
        table->SetLanguage(currentLanguage);
        // Stored only once its language is selected. An older table under the same code is
        // destroyed here, which ends the life of pointers FindErrorTable gave out for it;
        // categories not in the list stay loaded.
        registry.tables[category.code] = std::move(table);
    }
    registry.loadLanguage = std::string(currentLanguage);
}

void LocalizeErrorTables(std::string_view language) {
    // Each table decides for itself whether it has the language, so two tables can end up in
    // different ones.
    for (auto& [code, table] : GetRegistry().tables)
        table->SetLanguage(language);
}

void FreeErrorTables() {
    Registry& registry = GetRegistry();
    registry.tables.clear();
    registry.loadLanguage.clear();
}

std::string GetErrorTablesLoadLanguage() {
    return GetRegistry().loadLanguage;
}

const LocalizedErrorTable* FindErrorTable(std::string_view category) {
    const Registry& registry = GetRegistry();
    auto it = registry.tables.find(category);
    return it == registry.tables.end() ? nullptr : it->second.get();
}

std::string GetBootstrapperErrorMessage(int32_t code, const ErrorDetails& details) {
    const LocalizedErrorTable* table = FindErrorTable(kEngineErrorCategory);
    if (table == nullptr)
        return {};
    const char* text = table->GetText(code);
    // The generic code itself must not fall back again: without that test, a table lacking it
    // would recurse without end. It gives an empty string instead.
    if (text == nullptr) {
        // An engine code without a text of its own (the "error" option can name any number)
        // reads like an agent code without text: the generic message with the number.
        return code == kAgentCodeWithoutTextCode ? std::string() : WithoutTextMessage(code);
    }
    // Placeholders are filled in a copy, since the table's text is read-only.
    std::string message = text;
    FillPlaceholders(message, details);
    return message;
}

std::string GetAgentErrorMessage(int32_t agentCode, const ErrorDetails& details) {
    const LocalizedErrorTable* table = FindErrorTable(kAgentErrorCategory);
    if (table == nullptr)
        return {};
    const char* text = table->GetText(agentCode);
    // This path reads the engine table, so the result is empty when only the agent table is
    // loaded.
    if (text == nullptr)
        return WithoutTextMessage(agentCode);
    std::string message = text;
    FillPlaceholders(message, details);
    return message;
}

ErrorScreenText GetErrorScreenText(const BootstrapperException& exception) {
    // Zero covers both an engine error and an agent error whose agent code is 0; the latter is
    // shown as engine error 1000.
    const int32_t agent = GetAgentErrorCode(exception);
    if (agent != 0) {
        return {FormatAgentErrorCode(agent), GetAgentErrorMessage(agent, exception.details)};
    }
    return {FormatBootstrapperErrorCode(exception.code),
            GetBootstrapperErrorMessage(exception.code, exception.details)};
}

}  // namespace Bootstrapper
