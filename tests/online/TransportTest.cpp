/*
 * Tests the HTTPS transport against a local test service: which URLs it will contact, which
 * headers it sends, and how it returns statuses, redirects and cookies. It also covers how the
 * transport limits body size and transfer time. transferLimit is checked as a pure function, and
 * the same limits are then observed on live transfers whose replies stall or arrive piece by
 * piece. Each test builds its Transport from the service's transportOptions(), and the service's
 * request log proves what did or did not reach the wire.
 */
#include "core/online/Transport.h"

#include <gtest/gtest.h>

#include "core/foundation/Build.h"
#include "core/foundation/NativeError.h"
#include "core/online/OnlineMessages.h"
#include "core/online/ServiceURL.h"
#include "tests/testservice/TestService.h"

namespace corvantile {
namespace {

using testing::ServiceCertificate;
using testing::ServiceReply;
using testing::TestService;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string url(const std::string& path)
{
    return serviceURL() + path;
}

// Same as nativeMessage, but with its own marker when nothing was thrown.
std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const NativeError& error) {
        return error.message();
    }
    return "(no error)";
}

TEST(TransportTest, ServiceHostComesFromTheBuiltInBaseURL)
{
    // The built-in base URL, read by the URL parser rather than by serviceHost:
    // https, a host, and nothing else.
    const auto parts = parseURL(build::kServiceURL);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_FALSE(parts->host.empty());
    // The trusted form allows none of these parts, so any of them in the built-in URL fails the
    // test.
    EXPECT_FALSE(parts->port || parts->user || parts->password || parts->query || parts->fragment);
    EXPECT_TRUE(parts->path.empty() || parts->path == "/");
    EXPECT_EQ(serviceHost(), parts->host);
    EXPECT_EQ(serviceURL(), "https://" + parts->host);

    // The host the transport trusts is that one and no other.
    EXPECT_TRUE(trustedServiceURL("https://" + parts->host + "/api/app/install"));
    // Adding or removing one character of the host is refused, so the match is on the whole host,
    // not on a suffix or prefix.
    EXPECT_FALSE(trustedServiceURL("https://x" + parts->host + "/api/app/install"));
    EXPECT_FALSE(trustedServiceURL("https://" + parts->host.substr(1) + "/api/app/install"));
}

TEST(TransportTest, RefusesUntrustedURLsBeforeSendingAnything)
{
    TestService service;
    Transport transport(service.transportOptions());
    const std::string host = serviceHost();
    // Each entry varies one thing: the scheme or its case, or a different host. Others use the
    // host as a prefix or hide it behind a fragment or user-info. The rest add an explicit port
    // (even 443), credentials, a backslash, a space or a bare IP, and the last is empty.
    const std::vector<std::string> refused = {
        "http://" + host + "/api/app/install",
        "HTTPS://" + host + "/api/app/install",
        "https://other.example/api/app/install",
        "https://" + host + ".evil.example/x",
        "https://evil.example#" + host + "/x",
        "https://" + host + ":443/api/app/install",
        "https://" + host + ":8443/x",
        "https://user:secret@" + host + "/x",
        "https://user@" + host + "/x",
        "https://" + host + "@evil.example/x",
        "https://" + host + "\\@evil.example/x",
        "https://" + host + "/x y",
        "https://127.0.0.1/x",
        "ftp://" + host + "/x",
        "",
    };
    for (const auto& candidate : refused) {
        SCOPED_TRACE(candidate);
        EXPECT_FALSE(trustedServiceURL(candidate));
        // The refusal is a NativeError raised before any connection is made, as the empty request
        // log below confirms.
        EXPECT_EQ(messageOf([&] { transport.fetch(candidate, 100, "POST", Bytes("{}")); }), messages::kUntrustedURL);
    }
    EXPECT_TRUE(service.requests().empty());

    // Path, query and fragment are free; only the scheme and authority are pinned.
    for (const auto& accepted : {url(""), url("/"), url("/api/public-download?file=a.zip"), url("/x#frag")}) {
        EXPECT_TRUE(trustedServiceURL(accepted)) << accepted;
    }
}

TEST(TransportTest, SendsExactlyTheHeadersItWasGiven)
{
    TestService service;
    service.answer("POST", "/echo", ServiceReply::json(201, Json{{"ok", true}}));
    service.answer("GET", "/echo", ServiceReply::json(200, Json{{"ok", true}}));
    Transport transport(service.transportOptions());

    // The last two arguments become the bearer token in Authorization and the installation key
    // header.
    const auto withAll = transport.fetch(url("/echo"), 1000, "POST", Bytes(R"({"a":1})"), "tok", "key");
    EXPECT_EQ(withAll.status, 201);
    EXPECT_EQ(withAll.body, R"({"ok":true})");
    transport.fetch(url("/echo"), 1000, "GET");
    transport.fetch(url("/echo"), 1000, "POST");

    const auto log = service.requests();
    ASSERT_EQ(log.size(), 3u);
    const auto& post = log[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, R"({"a":1})");
    EXPECT_EQ(post.header("User-Agent"), "Corvantile/0.2.0-preview.2 (Mac)");
    // Content-Type is set only when a body is passed; the GET and the body-less POST below carry
    // none.
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Authorization"), "Bearer tok");
    EXPECT_EQ(post.header("X-Corvantile-Installation-Key"), "key");
    EXPECT_FALSE(post.hasHeader("Cookie"));
    EXPECT_FALSE(post.hasHeader("Accept"));
    EXPECT_FALSE(post.hasHeader("Expect"));

    const auto& get = log[1];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.header("User-Agent"), "Corvantile/0.2.0-preview.2 (Mac)");
    const auto& emptyPost = log[2];
    EXPECT_EQ(emptyPost.method, "POST");
    EXPECT_EQ(emptyPost.body, "");
    for (const auto* request : {&get, &emptyPost}) {
        for (const char* absent : {"Content-Type", "Authorization", "X-Corvantile-Installation-Key", "Accept", "Cookie"}) {
            EXPECT_FALSE(request->hasHeader(absent)) << request->method << " " << absent;
        }
    }

    // A value that would smuggle in a header of its own never leaves.
    EXPECT_THROW(transport.fetch(url("/echo"), 1000, "GET", std::nullopt, "tok\r\nX-Evil: 1"), std::invalid_argument);
    EXPECT_THROW(transport.fetch(url("/echo"), 1000, "POST", Bytes("{}"), std::nullopt, "key\nX: 1"), std::invalid_argument);
    EXPECT_EQ(service.requests().size(), 3u);
}

TEST(TransportTest, ReturnsEveryStatusWithItsBody)
{
    TestService service;
    service.answer("POST", "/gone", ServiceReply::json(410, Json{{"messageZh", "没有了"}}));
    service.answer("POST", "/empty", ServiceReply::text(204, ""));
    Transport transport(service.transportOptions());

    const auto gone = transport.fetch(url("/gone"), 100, "POST", Bytes("{}"));
    // A non-2xx status is returned together with its body rather than thrown.
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.body, R"({"messageZh":"没有了"})");
    const auto empty = transport.fetch(url("/empty"), 100, "POST", Bytes("{}"));
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.body, "");
}

TEST(TransportTest, NeverFollowsARedirectNorSendsCookiesBack)
{
    TestService service;
    TestService elsewhere;
    service.answer("GET", "/moved", ServiceReply::redirect(302, url("/target")));
    service.answer("GET", "/away", ServiceReply::redirect(307, "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/target"));
    ServiceReply cookie = ServiceReply::json(200, Json::object());
    cookie.headers.emplace_back("Set-Cookie", "sid=abc; Path=/; Secure");
    service.answer("GET", "/cookie", cookie);
    Transport transport(service.transportOptions());

    const auto moved = transport.fetch(url("/moved"), 1000);
    EXPECT_EQ(moved.status, 302);
    // The redirect reply comes back as it is, body included.
    EXPECT_EQ(moved.body, "moved");
    EXPECT_EQ(transport.fetch(url("/away"), 1000).status, 307);
    // Each redirecting request arrived once, and its target never.
    EXPECT_EQ(service.requestsTo("/moved").size(), 1u);
    EXPECT_EQ(service.requestsTo("/away").size(), 1u);
    EXPECT_TRUE(service.requestsTo("/target").empty());
    // A redirect to another origin is not followed either; the second service sees nothing.
    EXPECT_TRUE(elsewhere.requests().empty());

    // The second request is the one that would carry the cookie back.
    transport.fetch(url("/cookie"), 1000);
    transport.fetch(url("/cookie"), 1000);
    const auto cookies = service.requestsTo("/cookie");
    ASSERT_EQ(cookies.size(), 2u);
    for (const auto& request : cookies) {
        EXPECT_FALSE(request.hasHeader("Cookie"));
    }
    // Two redirects plus two cookie requests make four, so no extra request was made.
    EXPECT_EQ(service.requests().size(), 4u);
}

TEST(TransportTest, HoldsTheBodyToTheCallersLimit)
{
    TestService service;
    struct Case {
        std::int64_t size;
        bool chunked;
        const char* expected; // nullptr: accepted whole
    };
    // With a limit of 8192, exactly 8192 bytes pass. One byte more fails in one of two ways.
    // Announced by length, it is refused from the header with kAnnouncedTooLarge. Sent chunked, it
    // is refused while reading with kReplyTooLarge. An empty chunked body is accepted.
    const Case cases[] = {
        {8192, false, nullptr},
        {8192, true, nullptr},
        {8193, true, messages::kReplyTooLarge},
        {8193, false, messages::kAnnouncedTooLarge},
        {300000, true, messages::kReplyTooLarge},
        {0, true, nullptr},
    };
    Transport transport(service.transportOptions());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " announced"));
        service.answer("GET", "/body", ServiceReply::sized(c.size, c.chunked));
        if (c.expected) {
            EXPECT_EQ(messageOf([&] { transport.fetch(url("/body"), 8192); }), c.expected);
        } else {
            const auto reply = transport.fetch(url("/body"), 8192);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, std::string(static_cast<size_t>(c.size), 'x'));
        }
    }
}

TEST(TransportTest, AnnouncedLengthIsRefusedBeforeTheBodyArrives)
{
    // The body would only come after a long stall; the refusal must not wait for it.
    TestService service;
    ServiceReply reply = ServiceReply::sized(9000, false);
    reply.stall = std::chrono::minutes(5);
    service.answer("GET", "/big", reply);
    Transport transport(service.transportOptions());
    // The 5-minute stall comes before the body, so passing shows that the refusal came from the
    // announced length alone.
    EXPECT_EQ(messageOf([&] { transport.fetch(url("/big"), 8192); }), messages::kAnnouncedTooLarge);
}

TEST(TransportTest, RefusesCertificatesTheBundleDoesNotVouchFor)
{
    // Each certificate fails the TLS handshake, so no request reaches the service's log.
    for (auto certificate : {ServiceCertificate::OtherHost, ServiceCertificate::Expired, ServiceCertificate::SelfSigned}) {
        SCOPED_TRACE(static_cast<int>(certificate));
        TestService service(certificate);
        Transport transport(service.transportOptions());
        try {
            transport.fetch(url("/api/desktop/session"), 1000);
            ADD_FAILURE() << "the connection was accepted";
        } catch (const TransportError& error) {
            EXPECT_NE(error.code(), 0);
        }
        EXPECT_TRUE(service.requests().empty());
    }
}

TEST(TransportTest, UnreachableServiceIsAPlatformError)
{
    auto service = std::make_unique<TestService>();
    // The options are taken before the service stops, so the transport points at a port nobody
    // listens on.
    const auto options = service->transportOptions();
    service->stop();
    Transport transport(options);
    EXPECT_THROW(transport.fetch(url("/x"), 1000), TransportError);
}

TEST(TransportTest, SeveralThreadsShareOneTransport)
{
    TestService service;
    service.answer("GET", "/n", ServiceReply::json(200, Json{{"n", 1}}));
    // fetch is called on a const Transport from four threads, and all 4 × 5 = 20 replies must
    // arrive intact.
    const Transport transport(service.transportOptions());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                if (transport.fetch(url("/n"), 100).body == R"({"n":1})") {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 20);
}

TEST(TransportTest, StalledBodyTimesOut)
{
    // Header at once, then silence: the 20-second stall rule ends the transfer
    // (the whole-transfer limit of 60 s would come much later).
    TestService service;
    ServiceReply reply = ServiceReply::sized(100, true);
    reply.stall = std::chrono::minutes(5);
    service.answer("GET", "/slow", reply);
    Transport transport(service.transportOptions());
    try {
        transport.fetch(url("/slow"), 1000);
        ADD_FAILURE() << "a stalled body was accepted";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), 28); // CURLE_OPERATION_TIMEDOUT
    }
}

TEST(TransportTest, TransferLimitGrowsWithTheAnnouncedSize)
{
    struct Case {
        std::int64_t announced;
        milliseconds floor;
        milliseconds expected;
    };
    const milliseconds minute = seconds(60);
    // The limit is the floor or the announced size at 64 KiB per second, whichever is larger,
    // rounded up to whole seconds. For example, 8388608 / 65536 = 128 s, and 8388609 bytes need
    // one more second. 60 × 65536 bytes fit exactly in the 60 s floor. An unknown size (-1) or
    // zero keeps the floor. INT64_MAX is not divisible by 65536, so it gives its quotient plus
    // one.
    const Case cases[] = {
        {-1, minute, seconds(60)}, // size not known yet
        {0, minute, seconds(60)},
        {1048576, minute, seconds(60)}, // 1 MiB needs 16 s
        {60 * 65536, minute, seconds(60)},
        {60 * 65536 + 1, minute, seconds(61)}, // a started second counts whole
        {8388608, minute, seconds(128)},      // 8 MiB
        {8388609, minute, seconds(129)},
        {65536, seconds(1), seconds(1)},
        {65537, seconds(1), seconds(2)},
        {INT64_MAX, minute, seconds(INT64_MAX / 65536 + 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transferLimit(c.announced, c.floor), c.expected) << c.announced << " bytes, floor " << c.floor.count();
    }
    // With no floor given, the default floor of 60 s applies, and 8 MiB still gets 128 s.
    EXPECT_EQ(transferLimit(8388608), seconds(128));
    EXPECT_EQ(TransportOptions{}.transferFloor, seconds(60));
    EXPECT_EQ(TransportOptions{}.stall, seconds(20));
}

TEST(TransportTest, WholeTransferLimitFollowsTheAnnouncedSize)
{
    // With a floor of 1 s a body may take as long as 64 KiB/s allows for its
    // announced size, and no longer; the limit is checked while data still flows.
    TestService service;
    TransportOptions options = service.transportOptions();
    // A 1 s floor lets the size-based limit decide in the two announced cases.
    options.transferFloor = seconds(1);
    Transport transport(options);
    struct Case {
        const char* name;
        std::int64_t size;
        bool chunked;
        milliseconds pace; // before each 16 KiB piece
        const char* failure; // nullptr: accepted whole
    };
    // 320 KiB is 20 pieces of 16 KiB at 100 ms each, about 2 s against a limit of 327680 / 65536 =
    // 5 s. 128 KiB is 8 pieces at 500 ms each, about 4 s against a 2 s limit. Sent chunked, that
    // same body only gets the 1 s floor.
    const Case cases[] = {
        // 320 KiB may take 5 s; it comes in about 2 s, twice the floor.
        {"announced, within its limit", 320 * 1024, false, milliseconds(100), nullptr},
        // 128 KiB may take 2 s; it would take about 4 s.
        {"announced, past its limit", 128 * 1024, false, milliseconds(500), "longer than 2000 milliseconds"},
        // Without an announced size the floor holds.
        {"unannounced, past the floor", 128 * 1024, true, milliseconds(500), "longer than 1000 milliseconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceReply reply = ServiceReply::sized(c.size, c.chunked);
        reply.trickle = c.pace;
        reply.trickleBytes = 16 * 1024;
        service.answer("GET", "/package", reply);
        try {
            // The caller's size limit equals the body size, so only time can cause a failure.
            const auto received = transport.fetch(url("/package"), c.size);
            EXPECT_FALSE(c.failure) << "accepted a body past its time limit";
            EXPECT_EQ(received.body.size(), static_cast<size_t>(c.size));
        } catch (const TransportError& error) {
            if (!c.failure) {
                ADD_FAILURE() << error.what();
                continue;
            }
            EXPECT_EQ(error.code(), 28); // CURLE_OPERATION_TIMEDOUT, as for libcurl's own time-outs
            // The message names the limit in milliseconds, which tells the size-based limit apart
            // from the floor.
            EXPECT_NE(std::string(error.what()).find(c.failure), std::string::npos) << error.what();
        }
    }
}

TEST(TransportTest, StallCountsFromTheLastDataReceived)
{
    TestService service;
    TransportOptions options = service.transportOptions();
    // The 1 s stall limit is measured from the last data received, not from the start. The steady
    // reply therefore passes although it takes about 3 s in total.
    options.stall = seconds(1);
    Transport transport(options);

    // Pieces every 300 ms for about 3 s: never 1 s without data.
    ServiceReply steady = ServiceReply::sized(10 * 1024, true);
    steady.trickle = milliseconds(300);
    service.answer("GET", "/steady", steady);
    EXPECT_EQ(transport.fetch(url("/steady"), 20000).body.size(), 10u * 1024);

    ServiceReply stalled = ServiceReply::sized(100, true);
    stalled.stall = std::chrono::minutes(5);
    service.answer("GET", "/stalled", stalled);
    try {
        transport.fetch(url("/stalled"), 1000);
        ADD_FAILURE() << "a stalled body was accepted";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), 28);
        // The message names the stall limit, which tells it apart from the whole-transfer limit.
        EXPECT_NE(std::string(error.what()).find("no data received for 1000 milliseconds"), std::string::npos)
            << error.what();
    }
}

} // namespace
} // namespace corvantile
