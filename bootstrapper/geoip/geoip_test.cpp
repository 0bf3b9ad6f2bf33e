/*
 * Runs whole lookups against a local HTTP server whose reply each test sets beforehand. A test
 * then checks the returned pair and how many requests reached the server, which is how an answer
 * from the cache is told from a fresh one. The cache belongs to the process and outlives a test,
 * so the fixture empties it before and after each one, and loops empty it again between cases.
 */
#include "bootstrapper/geoip/geoip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_env.h"
#include "tools/geoip_stub/geoip_stub.h"
#include "tools/geoip_stub/test_ports.h"

namespace qva {

// Lets GoogleTest print readable pairs when a comparison fails. It is found through the argument's
// namespace, so it must stay directly in qva and outside the unnamed namespace.
void PrintTo(const GeoIpInfo& info, std::ostream* out) {
    *out << "(\"" << info.region << "\", \"" << info.country << "\")";
}

namespace {

using namespace std::chrono_literals;

// Short time-outs so that the failure cases stay fast; the bound each test checks is far above
// them and far below what an unbounded request would take.
constexpr long kTestConnectTimeoutMs = 300;
constexpr long kTestTimeoutMs = 500;
// Eight times the 500 ms transfer limit, and still below the default limit of 5000 ms, so a
// stalled request that ignored the test's own limits would fail the check.
constexpr auto kBound = 4s;

const GeoIpInfo kFallback{"US", ""};

class GeoIpTest : public ::testing::Test {
protected:
    // A failed assertion in here makes GoogleTest skip the test body, so no test runs without its
    // server.
    void SetUp() override {
        // Loopback is never proxied anyway; keep the environment out of the picture.
        for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
            environment_.Set(name, std::nullopt);
        ResetGeoIpCacheForTesting();
        std::string error;
        ASSERT_TRUE(stub_.Start({}, 0, &error)) << error;
    }
    void TearDown() override { ResetGeoIpCacheForTesting(); }

    // The lookup with short limits. Tests that need another limit fill in a GeoIpLookup
    // themselves.
    GeoIpInfo Lookup(const std::string& url) {
        GeoIpLookup lookup;
        lookup.url = url;
        lookup.connectTimeoutMs = kTestConnectTimeoutMs;
        lookup.timeoutMs = kTestTimeoutMs;
        return GetGeoIpInfo(lookup);
    }
    GeoIpInfo Lookup() { return Lookup(stub_.Url()); }

    // Replaces the whole reply for the requests that follow. std::nullopt stands for a header that
    // is absent, which differs from an empty value: that one would be refused as a region.
    void Answer(int status, std::optional<std::string> region, std::optional<std::string> country) {
        GeoIpStub::Options options;
        options.status = status;
        options.region = std::move(region);
        options.country = std::move(country);
        ASSERT_TRUE(stub_.SetOptions(options));
    }

    ostv::testing::ScopedEnvironment environment_;
    GeoIpStub::Server stub_;
};

TEST_F(GeoIpTest, CachesRegionAndCountryAfterTheFirstAnswer) {
    Answer(204, "eu", "de");
    EXPECT_EQ(Lookup(), (GeoIpInfo{"EU", "DE"}));
    EXPECT_EQ(stub_.RequestCount(), 1u);

    // The service now says something else, and is not asked again.
    Answer(204, "KR", "KR");
    EXPECT_EQ(Lookup(), (GeoIpInfo{"EU", "DE"}));
    // The overload that takes a plain address shares the same cache, so it returns the first
    // answer too.
    EXPECT_EQ(GetGeoIpInfo(stub_.Url()), (GeoIpInfo{"EU", "DE"}));
    EXPECT_EQ(stub_.RequestCount(), 1u);
}

TEST_F(GeoIpTest, SendsOnePlainGet) {
    // No reply was set, so this is the server's default one. Its country "US" tells it apart from
    // the fallback, whose country is empty.
    EXPECT_EQ(Lookup(), (GeoIpInfo{"US", "US"}));
    const std::vector<GeoIpStub::Request> requests = stub_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/geoip");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Bootstrapper/1.0.0.2955");
    EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(GeoIpTest, MapsTheSpecialRegions) {
    struct Case {
        const char* name;
        std::optional<std::string> region;
        std::optional<std::string> country;
        GeoIpInfo expected;
    };
    const Case cases[] = {
        {"sea is SG", " sea ", "sg", {"SG", "SG"}},
        {"China by its country", "EU", "cn", {"CN", "CN"}},
        {"China without a region header", std::nullopt, "CN", {"CN", "CN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the first case's region would stay cached and answer the cases after it.
        ResetGeoIpCacheForTesting();
        Answer(204, c.region, c.country);
        EXPECT_EQ(Lookup(), c.expected);
    }
}

TEST_F(GeoIpTest, AnswerWithoutRegionIsNotCached) {
    Answer(204, std::nullopt, "DE");
    EXPECT_EQ(Lookup(), (GeoIpInfo{"", "DE"}));
    EXPECT_EQ(stub_.RequestCount(), 1u);

    Answer(204, "EU", "DE");
    EXPECT_EQ(Lookup(), (GeoIpInfo{"EU", "DE"}));
    // A count of 2 shows that the first answer, lacking a region, was not served again.
    EXPECT_EQ(stub_.RequestCount(), 2u);
}

TEST_F(GeoIpTest, HostileRegionCountsAsNone) {
    // Never a host-name part: treated as an answer without a region, and asked again next time.
    const char* const hostile[] = {"eu.evil.com", "U S", "",          "ABCD",
                                   "\xC3\x9CS",   "e/u", "us:80@evil"};
    // Runs on across the values, because emptying the cache does not reset the server's count.
    // Each value costs two requests, one per lookup, as neither answer is cached: 7 values make
    // 14.
    size_t requests = 0;
    for (const char* region : hostile) {
        SCOPED_TRACE(region);
        ResetGeoIpCacheForTesting();
        Answer(204, region, "DE");
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(Lookup(), (GeoIpInfo{"", "DE"}));
        EXPECT_LT(std::chrono::steady_clock::now() - before, kBound);
        EXPECT_EQ(stub_.RequestCount(), ++requests);
        EXPECT_EQ(Lookup(), (GeoIpInfo{"", "DE"}));
        EXPECT_EQ(stub_.RequestCount(), ++requests);
    }
}

TEST_F(GeoIpTest, HostileRegionDoesNotHideALaterGoodOne) {
    GeoIpStub::Options options;
    options.region = "eu.evil.com";
    options.extraHeaders = {{"X-Geoip-Region", "fr"}};  // sent after the first
    ASSERT_TRUE(stub_.SetOptions(options));
    // The refused value leaves the region empty, so the second header of the same reply is taken.
    // The country is the server's default.
    EXPECT_EQ(Lookup(), (GeoIpInfo{"FR", "US"}));
}

TEST_F(GeoIpTest, FailuresGiveTheFallbackWithinTheTimeOut) {
    GeoIpStub::RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    struct Case {
        const char* name;
        GeoIpStub::Options options;
        std::string url;  // empty: the stand-in's
    };
    std::vector<Case> cases;
    // The returned reference points into the vector and is invalid once another case is added, so
    // it has to be used within the same statement.
    auto add = [&cases](const char* name) -> GeoIpStub::Options& {
        cases.push_back({name, {}, ""});
        return cases.back().options;
    };
    // The default headers carry the region "US", the same as the fallback's; the empty country is
    // what proves that the reply was discarded.
    add("status 200 with good headers").status = 200;
    add("status 404").status = 404;
    add("status 500").status = 500;
    add("status 302 without a Location").status = 302;
    add("connection closed without an answer").closeConnection = true;
    add("stalled service").stallMs = 60000;
    cases.push_back({"refused connection", {}, refused.Url()});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetGeoIpCacheForTesting();
        ASSERT_TRUE(stub_.SetOptions(c.options));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(Lookup(c.url.empty() ? stub_.Url() : c.url), kFallback);
        EXPECT_LT(std::chrono::steady_clock::now() - before, kBound);
    }
}

TEST_F(GeoIpTest, ConnectTimeOutBoundsAServiceThatNeverAccepts) {
    GeoIpStub::UnacceptedPort unaccepted;
    ASSERT_NE(unaccepted.port(), 0);
    // Filled in by hand because the fixture's Lookup would set a transfer limit of 500 ms, and
    // that could end the attempt instead of the connect limit.
    GeoIpLookup lookup;
    lookup.url = unaccepted.Url();
    lookup.connectTimeoutMs = kTestConnectTimeoutMs;
    lookup.timeoutMs = 60000;  // only the connect time-out can end it in time
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(GetGeoIpInfo(lookup), kFallback);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kBound);
}

TEST_F(GeoIpTest, AFailureEmptiesTheCacheAndTheNextCallAsksAgain) {
    Answer(204, std::nullopt, "DE");
    EXPECT_EQ(Lookup(), (GeoIpInfo{"", "DE"}));
    // The headers are good, so the callback does store them; the status then has to wipe them.
    Answer(503, "EU", "FR");
    EXPECT_EQ(Lookup(), kFallback);
    // The country of the first answer is gone too: this answer has none.
    Answer(204, std::nullopt, std::nullopt);
    EXPECT_EQ(Lookup(), (GeoIpInfo{"", ""}));
    Answer(204, "EU", "FR");
    EXPECT_EQ(Lookup(), (GeoIpInfo{"EU", "FR"}));
    // All four calls reached the server, since no answer before the last left a region in the
    // cache.
    EXPECT_EQ(stub_.RequestCount(), 4u);
}

TEST_F(GeoIpTest, NoAddressMeansNoRequestAndTheFallback) {
    EXPECT_EQ(Lookup(""), kFallback);
    EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(GeoIpTest, FollowsRedirectsToTheAnswer) {
    GeoIpStub::Server target;
    std::string error;
    GeoIpStub::Options answer;
    answer.region = "au";
    answer.country = "au";
    ASSERT_TRUE(target.Start(answer, 0, &error)) << error;
    GeoIpStub::Options redirect;
    redirect.status = 302;
    // The redirect reply's headers pass through the same callback. Its default region "US" would
    // be taken first and keep the target's "AU" out.
    redirect.region.reset();
    redirect.country.reset();
    redirect.extraHeaders = {{"Location", target.Url()}};
    ASSERT_TRUE(stub_.SetOptions(redirect));
    EXPECT_EQ(Lookup(), (GeoIpInfo{"AU", "AU"}));
    EXPECT_EQ(target.RequestCount(), 1u);
}

TEST_F(GeoIpTest, ConcurrentCallersShareOneRequest) {
    GeoIpStub::Options options;
    options.region = "EU";
    options.stallMs = 100;  // the second caller arrives while the first one's request runs
    ASSERT_TRUE(stub_.SetOptions(options));
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // writes to an element of its own.
    std::vector<GeoIpInfo> results(4);
    std::vector<std::thread> callers;
    for (GeoIpInfo& result : results) {
        callers.emplace_back([this, &result] { result = Lookup(); });
    }
    for (std::thread& caller : callers)
        caller.join();
    for (const GeoIpInfo& result : results)
        EXPECT_EQ(result, (GeoIpInfo{"EU", "US"}));
    // The first caller holds the lock throughout its request. The other three wait for it and then
    // find the region cached.
    EXPECT_EQ(stub_.RequestCount(), 1u);
}

TEST(GeoIpUrlForHost, BuildsThePlainHttpAddress) {
    EXPECT_EQ(GeoIpUrlForHost("127.0.0.1"), "http://127.0.0.1/geoip");
    EXPECT_EQ(GeoIpUrlForHost("127.0.0.1:8123"), "http://127.0.0.1:8123/geoip");
    EXPECT_EQ(GeoIpUrlForHost(""), "");
}

}  // namespace
}  // namespace qva
