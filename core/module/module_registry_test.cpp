/*
 * Tests the name hash, the slot table and the registry's use counts, shutdown order, cycle reports
 * and storage limits. Modules get callbacks that append a name to a shared log, and a capturing
 * reporter collects messages, so tests compare these two records with the expected ones. Both live
 * in globals because callbacks and reporters are plain function pointers that cannot carry state.
 * The fixture empties the registry and these globals around a test, and table-driven tests call
 * TearDown and SetUp themselves to do the same between cases. Some tests search for names with a
 * chosen home slot, because sweep order depends on slots.
 */
#include "core/module/module_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/module/module_registry_test_support.h"
#include "core/module/module_use.h"

namespace Corvalen::Using {
namespace {

// Shutdown callbacks take no argument, so each test module gets one of a fixed set of
// trampolines, bound to its name and to an optional action run inside the callback.
constexpr int kCallbackCount = 12;
std::vector<std::string> gShutdownLog;
std::string gCallbackNames[kCallbackCount];
std::function<void()> gCallbackActions[kCallbackCount];
// Index of the next free trampoline. SetUp returns it to 0, so at most 12 callbacks can be handed
// out between two SetUps.
int gCallbacksTaken = 0;

template <int N>
void RecordingCallback() {
    // Logged before the action runs, so a shutdown that the action sets off appears after the
    // module that caused it.
    gShutdownLog.push_back(gCallbackNames[N]);
    if (gCallbackActions[N]) {
        gCallbackActions[N]();
    }
}

// Expands the sequence 0 to 11 into an array of 12 distinct function pointers, each tied at
// compile time to its own name and action entry.
template <int... N>
constexpr auto MakeCallbacks(std::integer_sequence<int, N...>) {
    return std::array<ShutdownCallback, sizeof...(N)>{&RecordingCallback<N>...};
}
constexpr auto kCallbacks = MakeCallbacks(std::make_integer_sequence<int, kCallbackCount>{});

// A recording callback for `name`; `action` runs inside it, after the log entry.
ShutdownCallback CallbackFor(const std::string& name, std::function<void()> action = {}) {
    const int n = gCallbacksTaken++;
    gCallbackNames[n] = name;
    gCallbackActions[n] = std::move(action);
    return kCallbacks[n];
}

std::vector<std::string> gReports;

// Stores a copy, because the registry formats the message in a buffer on its own stack that is
// gone after the call.
void CaptureReport(const char* message) {
    gReports.emplace_back(message);
}

// The first name "<prefix><n>" whose table home slot is `slot`.
std::string NameWithSlot(const std::string& prefix, uint32_t slot) {
    for (int n = 0;; ++n) {
        std::string name = prefix + std::to_string(n);
        // The same mask the table applies to a hash, so this is the slot where probing for the
        // name begins.
        if ((ModuleNameHash(name.c_str()) & (kTableSlots - 1)) == slot) {
            return name;
        }
    }
}

class ModuleRegistryTest : public ::testing::Test {
public:  // the case tables below drive the fixture from lambdas
    void SetUp() override {
        ResetModuleRegistryForTesting();
        previousReporter_ = SetCycleReporter(&CaptureReport);
        gShutdownLog.clear();
        gReports.clear();
        gCallbacksTaken = 0;
        // Drops the actions of an earlier case along with whatever they captured, so a reused
        // trampoline cannot run an old one.
        for (auto& action : gCallbackActions) {
            action = nullptr;
        }
    }
    void TearDown() override {
        // Handles go before the reset. Releasing them afterwards would register their names again
        // in the emptied registry, with counts of -1.
        handles_.clear();
        ResetModuleRegistryForTesting();
        SetCycleReporter(previousReporter_);
    }

    // A module's own handle with a recording callback, kept until ReleaseHandle or the end.
    void Own(const std::string& name, std::function<void()> action = {}) {
        // The string is held through a pointer, so its characters stay put when the vector grows,
        // even for short names stored inside the string object.
        names_.push_back(std::make_unique<std::string>(name));
        handles_.push_back(std::make_unique<ModuleUse>(names_.back()->c_str(),
                                                       CallbackFor(name, std::move(action))));
    }
    void ReleaseHandle(const std::string& name) {
        auto it = std::find_if(handles_.begin(), handles_.end(),
                               [&](const auto& h) { return name == h->GetName(); });
        ASSERT_NE(it, handles_.end()) << name;
        // Destroying the handle gives back its use and so triggers a sweep; any callbacks that are
        // due have been logged by the time this returns.
        handles_.erase(it);
    }

    std::vector<std::unique_ptr<std::string>> names_;  // outlive the handles
    std::vector<std::unique_ptr<ModuleUse>> handles_;
    CycleReporter previousReporter_ = nullptr;
};

int16_t UseCount(const std::string& name) {
    ModuleRecord* record = FindModuleRecord(name.c_str());
    // Stands for "no such record". It is far from the small counts the tests expect, so a missing
    // module cannot pass for one with count 0 or -1.
    return record != nullptr ? record->useCount : -999;
}

std::vector<std::string> DependencyNames(const std::string& name) {
    std::vector<std::string> names;
    ModuleRecord* record = FindModuleRecord(name.c_str());
    // Follows the edges through their record indexes and reads the registry's own name copies. A
    // missing module gives the same empty list as one without dependencies.
    for (DependencyEdge* e = record != nullptr ? record->dependencies : nullptr; e; e = e->next) {
        names.emplace_back(GetModuleRecordAt(e->index)->name);
    }
    return names;
}

// The empty and null names skip the loop and keep the start value. For "a", 0x01000193 ^ 0x61 =
// 0x010001F2, and multiplying by 0x01000193 leaves 0x85030FF6 in 32 bits, which is 2231570422.
TEST(ModuleNameHashTest, KnownValues) {
    struct Case {
        const char* name;
        uint32_t hash;
    } cases[] = {
        {"", 16777619u},
        {nullptr, 16777619u},
        {"a", 2231570422u},
        {"Corvalen::File", 4059578265u},
        // Its raw hash is 0, which would read as an empty table slot.
        {"djpbvc8", 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(ModuleNameHash(c.name), c.hash);
    }
}

TEST_F(ModuleRegistryTest, NamesWithTheSameHashAreOneModule) {
    ASSERT_EQ(ModuleNameHash("Module1851579"), ModuleNameHash("Module361048"));
    ModuleRecord* first = GetModuleRecord("Module1851579");
    EXPECT_EQ(GetModuleRecord("Module361048"), first);
    // The record keeps the name that came first; the second name merely leads to it.
    EXPECT_STREQ(first->name, "Module1851579");
    EXPECT_EQ(GetModuleCount(), 1);

    // The zero-hash name is a normal module, found again by the name that hashes to 1 first.
    ModuleRecord* zero = GetModuleRecord("djpbvc8");
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(FindModuleRecord("djpbvc8"), zero);
    EXPECT_EQ(GetModuleCount(), 2);
}

TEST_F(ModuleRegistryTest, NewRecordDefaults) {
    ModuleRecord* record = GetModuleRecord("Test::A");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Test::A");
    EXPECT_EQ(record->index, 0);
    EXPECT_EQ(record->useCount, 0);
    EXPECT_EQ(record->shutdown, &DefaultShutdown);
    EXPECT_EQ(record->dependencyCount, 0);
    EXPECT_EQ(record->dependencies, nullptr);
    EXPECT_EQ(GetModuleRecord("Test::B")->index, 1);
    EXPECT_EQ(GetModuleRecord("Test::A"), record);
    // A failed lookup must not create a record, which is why the count below is still 2.
    EXPECT_EQ(FindModuleRecord("Test::C"), nullptr);
    EXPECT_EQ(GetModuleCount(), 2);
    EXPECT_EQ(GetModuleTable().usedSlots, 2u);
    EXPECT_EQ(GetModuleRecord(nullptr), nullptr);
}

// All three names start probing at slot 63. The first takes it, the second moves on to (63 + 1) &
// 63 = 0, and the third, which is not stored, would go to slot 1.
TEST(ModuleTableTest, ProbingWrapsAndFindsTheEmptySlot) {
    const std::string a = NameWithSlot("a", 63);
    const std::string b = NameWithSlot("b", 63);
    const std::string c = NameWithSlot("c", 63);
    ModuleTable table{};
    ASSERT_TRUE(table.Insert(a.c_str(), 7));
    ASSERT_TRUE(table.Insert(b.c_str(), 8));
    // The refused insert must leave the stored index at 7 and the number of used slots at 2.
    EXPECT_FALSE(table.Insert(a.c_str(), 9)) << "a hash is entered once";
    EXPECT_EQ(table.usedSlots, 2u);
    EXPECT_EQ(table.slots[63].index, 7);
    EXPECT_EQ(table.slots[0].index, 8) << "probing wraps from slot 63 to 0";

    int16_t index = -1;
    EXPECT_TRUE(table.Find(b.c_str(), &index));
    EXPECT_EQ(index, 8);
    EXPECT_FALSE(table.Find(c.c_str(), &index));
    ModuleTable::Slot* slot = nullptr;
    EXPECT_FALSE(table.FindSlot(c.c_str(), &slot));
    EXPECT_EQ(slot, &table.slots[1]);
    EXPECT_TRUE(table.FindSlot(a.c_str(), &slot));
    EXPECT_EQ(slot, &table.slots[63]);

    // Next walks used slots in slot order.
    std::vector<int16_t> seen;
    int32_t position = 0;
    while (table.Next(&position, &index)) {
        seen.push_back(index);
    }
    // Slot 0 holds the second entry and slot 63 the first, so the walk returns them in the reverse
    // of their insertion order.
    EXPECT_EQ(seen, (std::vector<int16_t>{8, 7}));
    EXPECT_EQ(position, kTableSlots);
}

// Each case gives every module its own handle (one use and a recording callback), declares the
// edges, then releases the handles one by one and says which modules must have shut down after
// each release. The whole log must also respect every edge: a module shuts down before its
// dependencies. Each case runs under several name prefixes, which scatter the modules over
// different table slots (so both "dependency in a later slot" and "in an earlier slot" occur).
TEST_F(ModuleRegistryTest, ShutdownFollowsDependencyOrder) {
    // The set is cumulative: it names all modules shut down since the case began, not just those
    // that this release brought down.
    struct Step {
        std::string release;
        std::set<std::string> shutSoFar;
    };
    struct Case {
        std::string name;
        std::vector<std::string> modules;
        std::vector<std::pair<std::string, std::string>> edges;  // {module, dependency}
        std::vector<Step> steps;
    };
    // In the chain released from the bottom, A starts with 1 use and B and C with 2, their own
    // plus one edge. Releasing C and then B leaves 1 on each. Releasing A brings it to 0, its
    // shutdown takes B to 0, and B's takes C to 0, so all three go in one release.
    const std::vector<Case> cases = {
        {"chain released from the top",
         {"A", "B", "C"},
         {{"A", "B"}, {"B", "C"}},
         {{"A", {"A"}}, {"B", {"A", "B"}}, {"C", {"A", "B", "C"}}}},
        {"chain released from the bottom",
         {"A", "B", "C"},
         {{"A", "B"}, {"B", "C"}},
         {{"C", {}}, {"B", {}}, {"A", {"A", "B", "C"}}}},
        {"diamond",
         {"A", "B", "C", "D"},
         {{"A", "B"}, {"A", "C"}, {"B", "D"}, {"C", "D"}},
         {{"D", {}}, {"B", {}}, {"C", {}}, {"A", {"A", "B", "C", "D"}}}},
        {"diamond, one side released late",
         {"A", "B", "C", "D"},
         {{"A", "B"}, {"A", "C"}, {"B", "D"}, {"C", "D"}},
         {{"A", {"A"}}, {"D", {"A"}}, {"B", {"A", "B"}}, {"C", {"A", "B", "C", "D"}}}},
        {"independent",
         {"A", "B", "C"},
         {},
         {{"B", {"B"}}, {"A", {"A", "B"}}, {"C", {"A", "B", "C"}}}},
        {"depended on by several",
         {"A", "B", "C", "S"},
         {{"A", "S"}, {"B", "S"}, {"C", "S"}},
         {{"S", {}}, {"A", {"A"}}, {"B", {"A", "B"}}, {"C", {"A", "B", "C", "S"}}}},
        {"shared dependency of a chain",
         {"A", "B", "C", "S"},
         {{"A", "B"}, {"B", "C"}, {"A", "S"}, {"C", "S"}},
         {{"S", {}}, {"C", {}}, {"A", {"A"}}, {"B", {"A", "B", "C", "S"}}}},
    };
    for (const std::string prefix : {"", "Corvalen::", "m.", "Test::Module"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " / prefix \"" + prefix + "\"");
            // Each combination starts from an empty registry. The first round undoes the SetUp the
            // framework has run, and the framework's TearDown later matches the last SetUp here.
            TearDown();
            SetUp();
            for (const std::string& m : c.modules) {
                Own(prefix + m);
            }
            for (const auto& [module, dependency] : c.edges) {
                AddDependency((prefix + module).c_str(), (prefix + dependency).c_str());
            }
            for (const Step& step : c.steps) {
                ReleaseHandle(prefix + step.release);
                std::set<std::string> expected;
                for (const std::string& m : step.shutSoFar) {
                    expected.insert(prefix + m);
                }
                // Compared as sets, because the order of independent modules depends on their
                // slots and so on the prefix. Order along the edges is checked separately below.
                EXPECT_EQ(std::set<std::string>(gShutdownLog.begin(), gShutdownLog.end()), expected)
                    << "after releasing " << step.release;
            }
            // The set comparison would hide a callback that ran twice, so the length of the log is
            // checked as well.
            EXPECT_EQ(gShutdownLog.size(), c.modules.size()) << "each callback runs once";
            for (const auto& [module, dependency] : c.edges) {
                // Position of a module's first entry in the log; an absent module gives the log's
                // length.
                auto at = [&](const std::string& m) {
                    return std::find(gShutdownLog.begin(), gShutdownLog.end(), prefix + m) -
                           gShutdownLog.begin();
                };
                EXPECT_LT(at(module), at(dependency)) << module << " before " << dependency;
            }
            for (const std::string& m : c.modules) {
                ModuleRecord* record = FindModuleRecord((prefix + m).c_str());
                EXPECT_EQ(record->shutdown, nullptr) << m;
                // The handle's own use and the uses taken by edges must all have been returned
                // exactly once, so a count other than 0 here means one was lost or returned twice.
                EXPECT_EQ(record->useCount, 0) << m;
                EXPECT_EQ(record->dependencyCount, 0) << m;
                EXPECT_EQ(record->dependencies, nullptr) << m;
            }
            // The streamed part is evaluated just when the check fails, so front() is not called
            // on an empty vector.
            EXPECT_TRUE(gReports.empty()) << gReports.front();
        }
    }
}

// A depends on B; B's own handle goes first. Whichever slot B sits in relative to A, releasing
// A's last use shuts down A and then B.
TEST_F(ModuleRegistryTest, DependencyReleasedFirstWaitsForItsUser) {
    // With B in slot 10 and A in slot 20, the pass has already gone by B when A gives back its
    // use. B is then due in the next pass, so this case fails if the sweep stops after one.
    struct Case {
        const char* name;
        uint32_t slotA;
        uint32_t slotB;
    } cases[] = {{"B in a later slot", 10, 20}, {"B in an earlier slot", 20, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string a = NameWithSlot("A", c.slotA);
        const std::string b = NameWithSlot("B", c.slotB);
        Own(a);
        Own(b);
        AddDependency(a.c_str(), b.c_str());
        ReleaseHandle(b);
        EXPECT_TRUE(gShutdownLog.empty());
        // B had its own use and one from A's edge; the one left is A's.
        EXPECT_EQ(UseCount(b), 1);
        ReleaseHandle(a);
        EXPECT_EQ(gShutdownLog, (std::vector<std::string>{a, b}));
    }
}

TEST_F(ModuleRegistryTest, OnePassShutsDownInSlotOrder) {
    // Merely named modules with a callback (count 0) wait for the next sweep.
    const std::string late = NameWithSlot("late", 40);
    const std::string early = NameWithSlot("early", 3);
    // Registered first but placed in the later slot, so the expected log shows that slot order
    // decides, not the order of registration.
    SetShutdownCallback(late.c_str(), CallbackFor(late));
    SetShutdownCallback(early.c_str(), CallbackFor(early));
    EXPECT_TRUE(gShutdownLog.empty());
    EXPECT_TRUE(ShutdownModules());
    EXPECT_EQ(gShutdownLog, (std::vector<std::string>{early, late}));
}

TEST_F(ModuleRegistryTest, UseCounting) {
    // The count is that of module "M" after the steps, and the log covers every module with a
    // recording callback.
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> expectedLog;
        int16_t expectedCount;
    };
    const Case cases[] = {
        {"two acquires need two releases",
         [] {
             SetShutdownCallback("M", CallbackFor("M"));
             Acquire("M");
             Acquire("M");
             Release("M");
             EXPECT_TRUE(gShutdownLog.empty());
             Release("M");
         },
         {"M"},
         0},
        {"a callback runs once however often the registry sweeps",
         [] {
             Acquire("M");
             SetShutdownCallback("M", CallbackFor("M"));
             Release("M");
             ShutdownModules();
             // Registers "Other" with a count of -1 and sweeps. That shuts it down with the silent
             // default callback, so nothing is added to the log.
             Release("Other");
             ShutdownModules();
         },
         {"M"},
         0},
        {"over-release shuts down at once; a later acquire brings nothing back",
         [] {
             // The count goes 1, 0, -1, then up to 1 and back to -1. The callback ran at the first
             // 0 and was cleared, so the second descent finds nothing to call.
             Acquire("M");
             SetShutdownCallback("M", CallbackFor("M"));
             Release("M");
             Release("M");
             EXPECT_EQ(UseCount("M"), -1);
             Acquire("M");
             Acquire("M");
             Release("M");
             Release("M");
         },
         {"M"},
         -1},
        {"a count driven below zero still shuts down",
         [] {
             SetShutdownCallback("M", CallbackFor("M"));
             Release("M");
         },
         {"M"},
         -1},
        {"release of a name never acquired", [] { Release("M"); }, {}, -1},
        {"a callback set anew after shutdown runs at the next sweep",
         [] {
             Acquire("M");
             SetShutdownCallback("M", CallbackFor("M"));
             Release("M");
             // The count is already 0, so the new callback is due at once, but setting it does not
             // sweep; the explicit call below does.
             SetShutdownCallback("M", CallbackFor("M again"));
             ShutdownModules();
         },
         {"M", "M again"},
         0},
        {"a null callback keeps the module from shutting down",
         [] {
             Acquire("M");
             // A count of 0 is not enough for a shutdown: the sweep passes over records whose
             // callback is null.
             SetShutdownCallback("M", nullptr);
             Release("M");
         },
         {},
         0},
        {"a merely named module with a callback goes at the next sweep",
         [] {
             SetShutdownCallback("M", CallbackFor("M"));
             EXPECT_TRUE(gShutdownLog.empty());
             Release("Unrelated");
         },
         {"M"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.run();
        EXPECT_EQ(gShutdownLog, c.expectedLog);
        EXPECT_EQ(UseCount("M"), c.expectedCount);
    }
}

TEST_F(ModuleRegistryTest, DependencyDeclaredTwiceCountsOnce) {
    Acquire("A");
    AddDependency("A", "B");
    AddDependency("A", "B");
    AddDependency("A", "C");
    // Repeated after "C" was added, so the duplicate is no longer the last edge and the whole list
    // has to be searched.
    AddDependency("A", "B");
    ModuleRecord* a = FindModuleRecord("A");
    EXPECT_EQ(a->dependencyCount, 2);
    EXPECT_EQ(DependencyNames("A"), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(UseCount("B"), 1);
    EXPECT_EQ(UseCount("C"), 1);
    EXPECT_EQ(UseCount("A"), 1);
}

TEST_F(ModuleRegistryTest, DependencyCreatedByNamingShutsDownWhenItsUsersAreGone) {
    Own("A");
    AddDependency("A", "Named");
    ModuleRecord* named = FindModuleRecord("Named");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->shutdown, &DefaultShutdown);
    EXPECT_EQ(named->useCount, 1);
    // A's shutdown brings "Named" from 1 to 0 and so makes it due as well. Its default callback
    // writes no log entry, which leaves the log with A alone.
    ReleaseHandle("A");
    EXPECT_EQ(gShutdownLog, (std::vector<std::string>{"A"}));
    EXPECT_EQ(named->useCount, 0);
    EXPECT_EQ(named->shutdown, nullptr) << "shut down with the do-nothing callback";
}

// Callbacks that come back into the registry while a sweep runs.
TEST_F(ModuleRegistryTest, RegistryUsedFromInsideShutdown) {
    struct Case {
        const char* name;
        // Takes the fixture because Own and ReleaseHandle are its members; cases that use just the
        // registry's free functions ignore the argument.
        std::function<void(ModuleRegistryTest*)> run;
        std::vector<std::string> expectedLog;
    };
    const Case cases[] = {
        {"a dependency acquired during its user's shutdown stays up",
         [](ModuleRegistryTest* t) {
             t->Own("P");
             // P holds 2 uses until its handle goes, then 1. The callback raises it to 2 and
             // giving back A's edge lowers it to 1, so P stays up until the explicit Release
             // below.
             t->Own("A", [] { Acquire("P"); });
             AddDependency("A", "P");
             t->ReleaseHandle("P");
             t->ReleaseHandle("A");
             EXPECT_EQ(UseCount("P"), 1);
             Release("P");
         },
         {"A", "P"}},
        {"a module due in the same pass is kept by an acquire",
         [](ModuleRegistryTest*) {
             // Both have a callback and no use, so one sweep would take both; the first (by
             // slot) takes a use of the second, which must then survive the sweep.
             const std::string x = NameWithSlot("X", 5);
             const std::string y = NameWithSlot("Y", 9);
             // Slot 5 is visited before slot 9, so the count of y is already 1 when the pass gets
             // there. The log shows the labels "X" and "Y", not the generated names.
             SetShutdownCallback(x.c_str(), CallbackFor("X", [y] { Acquire(y.c_str()); }));
             SetShutdownCallback(y.c_str(), CallbackFor("Y"));
             ShutdownModules();
             EXPECT_EQ(gShutdownLog, (std::vector<std::string>{"X"}));
             EXPECT_EQ(UseCount(y), 1);
             Release(y.c_str());
         },
         {"X", "Y"}},
        {"a release inside a callback runs a nested sweep",
         [](ModuleRegistryTest* t) {
             t->Own("C");
             Acquire("A");
             // The nested sweep finds A's callback already cleared, so it shuts down C without
             // entering A a second time.
             SetShutdownCallback("A", CallbackFor("A", [t] { t->ReleaseHandle("C"); }));
             Release("A");
         },
         {"A", "C"}},
        {"a dependency declared during shutdown is given back",
         [](ModuleRegistryTest* t) {
             // The edge is added while A is being shut down. The sweep reads A's list after the
             // callback returns, so "New" falls from 1 back to 0 and is then shut down too.
             t->Own("A", [] {
                 SetShutdownCallback("New", CallbackFor("New"));
                 AddDependency("A", "New");
             });
             t->ReleaseHandle("A");
             EXPECT_EQ(UseCount("New"), 0);
         },
         {"A", "New"}},
        {"a callback that releases its own module again",
         [](ModuleRegistryTest* t) {
             // The inner release takes the count from 0 to -1, and its nested sweep has nothing
             // left to run for A.
             t->Own("A", [] { Release("A"); });
             t->ReleaseHandle("A");
             EXPECT_EQ(UseCount("A"), -1);
         },
         {"A"}},
        {"a callback that sets itself anew runs once more, then stops",
         [](ModuleRegistryTest* t) {
             // The new callback is stored after the old one was cleared, and the count is 0, so
             // the next pass runs it. It has no action of its own, which ends the sequence.
             t->Own("A", [] { SetShutdownCallback("A", CallbackFor("A again")); });
             t->ReleaseHandle("A");
         },
         {"A", "A again"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.run(this);
        EXPECT_EQ(gShutdownLog, c.expectedLog);
        EXPECT_TRUE(gReports.empty()) << gReports.front();
    }
}

// Each case runs registration steps and expects exactly these reports, in order.
TEST_F(ModuleRegistryTest, CyclesAreReportedAndNeverRefused) {
    // Reports name the record whose edge leads back onto the walk's path, so the name depends on
    // where the walk started and need not be the module just registered.
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> expectedReports;
    };
    const Case cases[] = {
        {"two modules",
         [] {
             // The first edge closes nothing. The second starts the walk at B, goes on to A, and
             // A's edge back to B is the one reported.
             AddDependency("A", "B");
             AddDependency("B", "A");
         },
         {"Cycle involving A\n"}},
        {"self", [] { AddDependency("A", "A"); }, {"Cycle involving A\n"}},
        {"three modules",
         [] {
             AddDependency("A", "B");
             AddDependency("B", "C");
             // The walk runs C, A, B, and B's edge leads back to C, hence the report names B.
             AddDependency("C", "A");
         },
         {"Cycle involving B\n"}},
        {"diamond is no cycle",
         [] {
             AddDependency("A", "B");
             AddDependency("A", "C");
             AddDependency("B", "D");
             AddDependency("C", "D");
             // The walk reaches D through B and again through C. By then D is visited but off the
             // path, so no report is made.
             Acquire("A");
         },
         {}},
        {"every registration step reports again",
         [] {
             AddDependency("A", "B");
             AddDependency("B", "A");
             // Walking from A, the closing edge belongs to B; walking from B in the next step, it
             // belongs to A. This is why the names alternate.
             Acquire("A");
             SetShutdownCallback("B", &DefaultShutdown);
             AddDependency("A", "B");  // already declared: stops before the check
         },
         {"Cycle involving A\n", "Cycle involving B\n", "Cycle involving A\n"}},
        {"walk entering a cycle from outside",
         [] {
             AddDependency("A", "B");
             AddDependency("B", "A");
             // X is not on the cycle itself. The walk goes X, A, B, and B's edge back to A is
             // reported.
             AddDependency("X", "A");
         },
         {"Cycle involving A\n", "Cycle involving B\n"}},
        {"registration elsewhere is quiet",
         [] {
             AddDependency("A", "B");
             AddDependency("B", "A");
             // The cycle between A and B is still there, but a walk from Y cannot reach it.
             Acquire("Y");
             AddDependency("Y", "Z");
         },
         {"Cycle involving A\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // An arbitrary value set beforehand; finding it unchanged shows that the steps did not
        // touch the last error.
        Error::SetLastError(1234);
        c.run();
        EXPECT_EQ(gReports, c.expectedReports);
        EXPECT_EQ(Error::GetLastError(), 1234) << "nothing is reported to the caller";
    }
}

TEST_F(ModuleRegistryTest, CycleKeepsBothEdgesAndItsModules) {
    Own("A");
    Own("B");
    AddDependency("A", "B");
    AddDependency("B", "A");
    EXPECT_EQ(DependencyNames("A"), (std::vector<std::string>{"B"}));
    EXPECT_EQ(DependencyNames("B"), (std::vector<std::string>{"A"}));
    // One use from the module's own handle and one from the other module's edge. Releasing the
    // handles leaves 1 each, which no sweep can bring down.
    EXPECT_EQ(UseCount("A"), 2);
    EXPECT_EQ(UseCount("B"), 2);
    ReleaseHandle("A");
    ReleaseHandle("B");
    EXPECT_TRUE(gShutdownLog.empty()) << "modules on a cycle hold each other up";
}

TEST_F(ModuleRegistryTest, ModuleLimit) {
    for (int i = 0; i < kMaxModules; ++i) {
        ASSERT_NE(GetModuleRecord(("M" + std::to_string(i)).c_str()), nullptr) << i;
    }
    // Gives M0 a use so that the sweep in the Release below leaves it alone. The other records
    // have none and are shut down there by the silent default callback.
    Acquire("M0");
    EXPECT_EQ(GetModuleRecord("Overflow"), nullptr);
    EXPECT_EQ(gReports,
              (std::vector<std::string>{"Module registry full, cannot register Overflow\n"}));
    gReports.clear();

    Acquire("Overflow");
    SetShutdownCallback("Overflow", CallbackFor("Overflow"));
    AddDependency("Overflow", "M0");
    AddDependency("M0", "Overflow");
    EXPECT_TRUE(Release("Overflow"));
    EXPECT_EQ(GetModuleCount(), kMaxModules);
    // Neither AddDependency call may count a use or add an edge when one of its two modules has no
    // record, so M0 keeps just the use acquired above.
    EXPECT_EQ(UseCount("M0"), 1);
    EXPECT_EQ(FindModuleRecord("M0")->dependencies, nullptr);
    EXPECT_TRUE(gShutdownLog.empty());
    // One each from Acquire, SetShutdownCallback and Release, and one from either AddDependency
    // call.
    EXPECT_EQ(gReports.size(), 5u) << "one report per call that named the module";
}

TEST_F(ModuleRegistryTest, EdgeLimit) {
    // Module i depends on every j > i (no cycle) until the edge pool is used up.
    int edges = 0;
    // Modules 0 to 7 use 19 + 18 + ... + 12 = 124 edges, and module 8 takes the last 4 for modules
    // 9 to 12. The 20 names stay below the module limit, so the edge pool runs out first.
    for (int i = 0; i < 20 && edges < kMaxDependencyEdges; ++i) {
        for (int j = i + 1; j < 20 && edges < kMaxDependencyEdges; ++j, ++edges) {
            AddDependency(("M" + std::to_string(i)).c_str(), ("M" + std::to_string(j)).c_str());
        }
    }
    ASSERT_EQ(edges, kMaxDependencyEdges);
    ASSERT_TRUE(gReports.empty());
    const int16_t before = UseCount("M19");
    AddDependency("M0", "M1");   // already declared: no edge needed
    AddDependency("M19", "M0");  // would be the 129th edge (and a cycle)
    EXPECT_EQ(gReports, (std::vector<std::string>{
                            "Module registry out of dependency edges, cannot add M19 -> M0\n"}));
    // The refusal comes before any count is raised and before the cycle check, so M0 gains no use
    // and the cycle is not reported.
    EXPECT_EQ(UseCount("M0"), 0);
    EXPECT_EQ(FindModuleRecord("M19")->dependencyCount, 0);
    EXPECT_EQ(UseCount("M19"), before);
}

TEST_F(ModuleRegistryTest, NamePoolCutsNamesThatDoNotFit) {
    // 20 names of 50 characters fill 1020 bytes; the next keeps 3 characters, then nothing.
    std::vector<std::string> names;
    for (int i = 0; i < 23; ++i) {
        std::string name = "N" + std::to_string(i) + "_";
        // 50 characters and a terminator take 51 bytes, so 20 names use 1020 of the 1024. The
        // number stands at the front, which keeps it readable in the name that is cut to "N20".
        name.resize(50, 'x');
        names.push_back(name);
        ASSERT_NE(GetModuleRecord(name.c_str()), nullptr);
    }
    for (int i = 0; i < 20; ++i) {
        // Looked up by the full name; the stored copy is compared to show that these 20 were kept
        // whole.
        EXPECT_STREQ(FindModuleRecord(names[i].c_str())->name, names[i].c_str()) << i;
    }
    EXPECT_STREQ(FindModuleRecord(names[20].c_str())->name, "N20");
    EXPECT_STREQ(FindModuleRecord(names[21].c_str())->name, "");
    EXPECT_STREQ(FindModuleRecord(names[22].c_str())->name, "");
    // The full names still tell the modules apart.
    Acquire(names[22].c_str());
    EXPECT_EQ(FindModuleRecord(names[22].c_str())->useCount, 1);
    EXPECT_EQ(FindModuleRecord(names[21].c_str())->useCount, 0);
}

TEST_F(ModuleRegistryTest, DefaultReporterWritesToStderr) {
    // Null selects the default, which replaces the capturing reporter installed by SetUp. TearDown
    // later restores the one from before the test.
    SetCycleReporter(nullptr);
    ::testing::internal::CaptureStderr();
    AddDependency("A", "A");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cycle involving A\n");
    // The default comes back as a real function pointer, not as the null passed in, so a caller
    // can save it and install it again.
    const CycleReporter standard = SetCycleReporter(&CaptureReport);
    EXPECT_NE(standard, nullptr);
    EXPECT_NE(standard, &CaptureReport);
    EXPECT_EQ(SetCycleReporter(&CaptureReport), &CaptureReport);
}

}  // namespace
}  // namespace Corvalen::Using
