/*
 * Follows events through logger, registry and facade by means of a sink that journals its calls,
 * including its own destruction. Because all sinks of a test share one journal, a single
 * comparison checks both what was called and in which order across sinks. The loggers live in
 * inner blocks, as dispatch and release happen at their end and the expectations must come after
 * that.
 */
#include "analytics/analytics_logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/analytics_test_support.h"
#include "analytics/applicators.h"
#include "analytics/sink_registry.h"

namespace qva::analytics {
namespace {

// A sink that writes every call it gets into a shared journal.
class JournalSink : public Sink {
public:
    // `journal` is not owned and must outlive the sink, whose destructor still writes to it.
    JournalSink(std::string name, std::vector<std::string>* journal)
        : name_(std::move(name)), journal_(journal) {}
    // Makes the moment of release visible, so the order in which a logger lets its sinks go can be
    // tested.
    ~JournalSink() override { Note("released"); }

    void SetOptions(const SinkOptions& options) override {
        Note(std::string("options ") + (options.enabled ? "on" : "off"));
    }
    void SetHitType(const std::string& name) override { Note("hit " + name); }
    void Set(const IntField& field) override {
        Note("int " + field.name + "=" + std::to_string(field.value));
    }
    void Set(const BoolField& field) override {
        Note("bool " + field.name + "=" + (field.value ? "1" : "0"));
    }
    void Set(const StringField& field) override {
        Note("string " + field.name + "=" + field.value);
    }
    void Dispatch(RequestProcessor* processor) override {
        // A null processor gets a text of its own, so an expected "dispatch" also shows that the
        // facade passed a processor on.
        Note(processor != nullptr ? "dispatch" : "dispatch without processor");
    }

private:
    void Note(const std::string& what) { journal_->push_back(name_ + ": " + what); }

    std::string name_;
    std::vector<std::string>* journal_;
};

class AnalyticsLoggerTest : public testing::AnalyticsTest {
protected:
    // The factory keeps `this` and a copy of the name, so it may be called for as long as the
    // fixture lives. Each call makes a new sink, and the name tells in the journal which factory
    // made it.
    SinkFactory Factory(const std::string& name) {
        return [this, name]() -> std::shared_ptr<Sink> {
            return std::make_shared<JournalSink>(name, &journal_);
        };
    }

    std::vector<std::string> journal_;
    testing::RecordingProcessor processor_;
    SinkRegistry registry_;
};

TEST_F(AnalyticsLoggerTest, RegisteringANameTwiceKeepsTheFirstFactory) {
    EXPECT_TRUE(RegisterSinkFactory(registry_, "GA", Factory("first")));
    EXPECT_FALSE(RegisterSinkFactory(registry_, "GA", Factory("second")));
    EXPECT_FALSE(RegisterSinkFactory(registry_, "GA", nullptr));
    ASSERT_EQ(registry_.size(), 1u);
    // The returned sink is a temporary that dies at the end of this statement, and its release
    // note names the factory that was kept.
    registry_.at("GA")();
    EXPECT_EQ(journal_, (std::vector<std::string>{"first: released"}));
}

TEST_F(AnalyticsLoggerTest, SinksOfTheLoggerGetTheOptionsTheFieldsAndOneDispatchEach) {
    RegisterSinkFactory(registry_, "GA", Factory("ga"));
    RegisterSinkFactory(registry_, "BI", Factory("bi"));
    // Declared outside the block below so that it is still current when the logger ends. The
    // options are all false here, which the journal shows as "options off".
    const Analytics facade(&processor_, &registry_, SinkOptions{false, false, false});
    {
        AnalyticsLogger logger;
        logger.SetSinkType("GA");
        SinkList& sinks = logger.SetSinkType("BI");
        logger.SetSinkType("XY");  // unknown: logged, the others still get the event
        // `sinks` refers to the logger's own list, so a sink added by the later call would be seen
        // here too; the unknown type has added none.
        ASSERT_EQ(sinks.size(), 2u);
        for (const auto& sink : sinks) {
            ApplyIntField(ApplyHitType(*sink, "pageview"), {"value", 7});
            // A list field reaches the sink as one field per element under the same name, in the
            // order of the list: tag=a, then tag=b.
            ApplyStringListField(*sink, "tag", {"a", "b"});
            ApplyBoolListField(*sink, "bit", {true, false});
        }
    }
    // Options come at creation, before any field. The fields follow sink by sink as the loop sets
    // them, then both dispatches in list order, and only after the last dispatch the releases, in
    // reverse.
    EXPECT_EQ(journal_, (std::vector<std::string>{
                            "ga: options off",
                            "bi: options off",
                            "ga: hit pageview",
                            "ga: int value=7",
                            "ga: string tag=a",
                            "ga: string tag=b",
                            "ga: bool bit=1",
                            "ga: bool bit=0",
                            "bi: hit pageview",
                            "bi: int value=7",
                            "bi: string tag=a",
                            "bi: string tag=b",
                            "bi: bool bit=1",
                            "bi: bool bit=0",
                            "ga: dispatch",
                            "bi: dispatch",
                            "bi: released",
                            "ga: released",
                        }));
    EXPECT_EQ(Messages("Analytics"),
              (std::vector<std::string>{
                  "Unable to set sink type on logger, sink type unknown. type=XY"}));
}

TEST_F(AnalyticsLoggerTest, WithoutSinksOrFacadeNothingIsDispatched) {
    struct Case {
        const char* name;
        bool facade;
        const char* type;
        bool addSink;
        std::vector<std::string> journal;
        std::vector<std::string> log;
    };
    // The last case logs nothing although its sink is never dispatched: the warning depends on an
    // empty list, not on a missing facade. In the first case both lines appear, the error from
    // SetSinkType and then the warning from the destructor.
    const Case cases[] = {
        {"unknown type only",
         true,
         "XY",
         false,
         {},
         {"Unable to set sink type on logger, sink type unknown. type=XY",
          "No sinks available for dispatch"}},
        {"no facade: no sink is made", false, "GA", false, {}, {"No sinks available for dispatch"}},
        {"no facade: an added sink gets no options and no dispatch",
         false,
         "GA",
         true,
         {"added: released"},
         {}},
    };
    RegisterSinkFactory(registry_, "GA", Factory("ga"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        // The recorded log keeps growing from case to case, so this count marks where the lines of
        // the present case begin.
        const size_t logged = Messages("Analytics").size();
        // Lives in the loop body but outside the logger's block: it outlasts the logger, and is
        // gone before another case could build a second facade.
        std::unique_ptr<Analytics> facade;
        if (c.facade)
            facade = std::make_unique<Analytics>(&processor_, &registry_, SinkOptions{});
        {
            AnalyticsLogger logger;
            logger.SetSinkType(c.type);
            if (c.addSink)
                logger.AddSink(std::make_shared<JournalSink>("added", &journal_));
        }
        EXPECT_EQ(journal_, c.journal);
        const std::vector<std::string> all = Messages("Analytics");
        // Compares just the tail added since `logged`: with two lines before the case and three
        // after it, the third alone.
        EXPECT_EQ(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()),
            c.log);
    }
}

// The death check runs its statement in a child process, so the abort there leaves this process
// and its current facade untouched. The check for null at the end shows that the destructor gives
// the place free again.
TEST_F(AnalyticsLoggerTest, TheFacadeIsCurrentForItsLifeAndASecondOneEndsTheProgram) {
    EXPECT_EQ(Analytics::Current(), nullptr);
    {
        const Analytics facade(&processor_, &registry_, SinkOptions{});
        EXPECT_EQ(Analytics::Current(), &facade);
        // The fatal line goes to the log's sinks, not to the standard error.
        EXPECT_DEATH(Analytics(&processor_, &registry_, SinkOptions{}), "");
    }
    EXPECT_EQ(Analytics::Current(), nullptr);
}

TEST_F(AnalyticsLoggerTest, CreatingAllSinksCallsEveryFactoryAndAnEmptyOneThrows) {
    RegisterSinkFactory(registry_, "one", Factory("one"));
    RegisterSinkFactory(registry_, "two", Factory("two"));
    SinkList list;
    // Works on the registry directly, with neither a logger nor a facade in play.
    CreateAllSinks(registry_, list);
    EXPECT_EQ(list.size(), 2u);
    // The list still holds both sinks, so there is no release note either.
    EXPECT_TRUE(journal_.empty());  // no options are set
    RegisterSinkFactory(registry_, "empty", SinkFactory());
    // Calling an empty std::function throws. What the list has gained by then is left unchecked,
    // as it depends on the order in which the registry is walked.
    EXPECT_THROW(CreateAllSinks(registry_, list), std::bad_function_call);
}

}  // namespace
}  // namespace qva::analytics
