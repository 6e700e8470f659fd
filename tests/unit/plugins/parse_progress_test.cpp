// The progress an accumulating session asks before it parses must agree with the parser it stands
// for: over the fuzz seeds and cases where a scan has to resume or give up at the right byte, fed
// as a session feeds it (one read at a time, the buffer only growing), it says "may be whole"
// exactly where the parser first stops answering Incomplete. The session then hands back what
// parsing after every read would have given, at the same read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/wire.hpp"
#include "tcp/plugins/docker_api.hpp"
#include "tcp/plugins/elasticsearch.hpp"
#include "tcp/plugins/http_admin.hpp"
#include "tcp/plugins/memcached.hpp"
#include "tcp/plugins/redis.hpp"
#include "tcp/session.hpp"

namespace {

namespace wire = lurk::test::wire;
using lurk::tcp::SessionError;
using Map = std::map<std::string, std::string>;
using Parsed = lurk::tcp::SessionResult<Map>;
using Ready = std::function<bool(lurk::Bytes)>;

template <class Result>
Parsed as_map(const Result& r) {
    if (!r) return std::unexpected(r.error());
    return Map(r->begin(), r->end());
}

template <class Progress>
std::function<Ready()> fresh() {
    return [] { return [p = Progress{}](lurk::Bytes b) mutable { return p.may_complete(b); }; };
}

struct Parser {
    const char* name;
    std::function<Parsed(lurk::Bytes)> parse;
    std::function<Ready()> progress;
};

std::vector<Parser> parsers() {
    using namespace lurk::tcp;
    return {
        {"elasticsearch", [](lurk::Bytes b) { return as_map(parse_elasticsearch_request(b)); }, fresh<http::HeadProgress>()},
        {"http_admin", [](lurk::Bytes b) { return as_map(parse_admin_request(b)); }, fresh<http::HeadProgress>()},
        {"docker_api", [](lurk::Bytes b) { return as_map(parse_docker_request(b)); }, fresh<http::HeadProgress>()},
        {"memcached", [](lurk::Bytes b) { return as_map(parse_memcached_command(b)); }, fresh<MemcachedProgress>()},
        {"redis", [](lurk::Bytes b) { return as_map(parse_redis_command(b)); }, fresh<RedisProgress>()},
    };
}

bool incomplete(const Parsed& r) { return !r && r.error().is_incomplete(); }

struct Input {
    std::string name;
    std::string bytes;
};

// Cases where a scan resumes across reads, or must keep waiting (or stop waiting) at one byte.
std::vector<Input> edge_cases() {
    const std::string big(3000, 'a');
    return {
        // HTTP heads
        {"head ends at once", "\r\n\r\n"},
        {"carriage returns before the end", "GET / HTTP/1.1\r\r\r\n\r\r\n\r\n"},
        {"line feeds alone do not end it", "GET / HTTP/1.1\n\nHost: x\r\n\r\n"},
        {"character cut after the end", "GET / HTTP/1.1\r\n\r\n\xe2\x82\xac"},
        {"broken UTF-8 after the end", "GET / HTTP/1.1\r\n\r\nx\xff"},
        {"broken UTF-8 in a long head", "GET / HTTP/1.1\r\nX-A: " + big + "\xc3\x28" + "\r\n\r\n"},
        {"long head", "GET /tw_a HTTP/1.1\r\nAuthorization: Basic dHdfYTpwdw==\r\nX-A: " + big + "\r\n\r\nbody"},
        // memcached lines
        {"blank first line never counts", "  \t\r\nget tw_a\r\n"},
        {"ideographic space line", "\xe3\x80\x80\nget tw_a\r\n"},
        {"blank line, then broken UTF-8", "\r\nget \xff\r\n"},
        {"character cut after the line", "get tw_a\n\xc3\xa9"},
        {"long line", "get tw_" + big + "\r\n"},
        // Redis inline
        {"inline after white space", " \t\xc2\xa0\xe3\x80\x80 AUTH tw_a pw"},
        {"inline white space, then broken", "   \xe2\x80\xff"},
        {"inline word, then a character cut", "A\xc3\xa9UTH tw_a"},
        // Redis arrays
        {"count line cut", "*12\r\n$4\r\nAUTH\r\n"},
        {"count line not a number", "*1x\r\n"},
        {"count line with a sign", "*+1\r\n$4\r\nPING\r\n"},
        {"empty array", "*0\r\n"},
        {"header not a number, line open", "*1\r\n$x"},
        {"header with a carriage return, line open", "*1\r\n$4\r"},
        {"negative header", "*1\r\n$-1\r\n"},
        {"other lines are skipped", "*2\r\n:1\r\n\r\n$4\r\nAUTH\r\n+x\r\n$4\r\ntw_a\r\n"},
        {"element line ends short", "*1\r\n$5\r\nab\r\ncdef\r\n"},
        {"element takes the carriage return", "*1\r\n$4\r\nabc\r\n"},
        {"element takes the carriage return, then more", "*2\r\n$4\r\nabc\r\n$1\r\nx\r\n"},
        {"element longer than its length", "*2\r\n$1\r\nabc\r\n$1\r\nx"},
        {"element splits a character", "*2\r\n$1\r\n\xc3\xa9\r\n$1\r\nx\r\n"},
        {"AUTH with a long password", wire::resp({"AUTH", "tw_a", big})},
        {"many short elements", [] {
             std::vector<std::string> e{"SET"};
             for (int i = 0; i < 200; ++i) e.push_back(std::to_string(i));
             return wire::resp(e);
         }()},
    };
}

std::vector<Input> corpus_inputs() {
    std::vector<Input> out;
    for (const char* dir : {"elasticsearch_parse", "http_admin_parse", "docker_api_parse", "memcached_parse", "redis_parse"}) {
        const std::filesystem::path root = std::filesystem::path(LURK_SOURCE_DIR) / "fuzz" / "corpus" / dir;
        for (const auto& entry : std::filesystem::directory_iterator(root)) {
            std::ifstream in(entry.path(), std::ios::binary);
            out.push_back({std::string(dir) + "/" + entry.path().filename().string(),
                           std::string(std::istreambuf_iterator<char>(in), {})});
        }
    }
    return out;
}

std::vector<Input> all_inputs() {
    auto inputs = corpus_inputs();
    auto edges = edge_cases();
    inputs.insert(inputs.end(), edges.begin(), edges.end());
    return inputs;
}

// Where a session stops when its reads end at `ends` (growing offsets, the last the input's size):
// the read it stops after and what it hands back, or nothing while it would still read on. With
// no progress the parser is asked after every read, as the session did before it had one.
struct Outcome {
    std::optional<std::size_t> read;
    Parsed result = std::unexpected(SessionError::incomplete());
    bool operator==(const Outcome&) const = default;
};

Outcome run(const Parser& p, std::string_view input, const std::vector<std::size_t>& ends, bool with_progress) {
    Ready ready = p.progress();
    for (std::size_t k = 0; k < ends.size(); ++k) {
        const lurk::Bytes buffer = lurk::as_bytes(input.substr(0, ends[k]));
        if (buffer.empty() || (with_progress && !ready(buffer))) continue;
        Parsed r = p.parse(buffer);
        if (!incomplete(r)) return {k, std::move(r)};
    }
    return {};
}

std::vector<std::size_t> reads_of(std::size_t size, std::size_t chunk) {
    std::vector<std::size_t> ends;
    for (std::size_t n = chunk; n < size; n += chunk) ends.push_back(n);
    ends.push_back(size);
    return ends;
}

// Byte by byte (every prefix) and in short reads, the progress says "may be whole" at the first read
// after which the parser decides, and not before: later it is never asked, as the session has
// stopped. Saying it too early would cost a parse, not change a result.
TEST(ParseProgress, ItIsReadyExactlyWhereTheParserFirstDecides) {
    const auto inputs = all_inputs();
    for (const auto& p : parsers()) {
        for (const auto& in : inputs) {
            for (std::size_t read : {1, 2, 3}) {
                SCOPED_TRACE(std::string(p.name) + " on " + in.name + " in reads of " + std::to_string(read));
                Ready ready = p.progress();
                for (std::size_t n : reads_of(in.bytes.size(), read)) {
                    const lurk::Bytes prefix = lurk::as_bytes(std::string_view(in.bytes).substr(0, n));
                    const bool decided = !incomplete(p.parse(prefix));
                    ASSERT_EQ(ready(prefix), decided) << "first " << n << " of " << in.bytes.size() << " bytes";
                    if (decided) break;
                }
            }
        }
    }
}

// Reads of other sizes, and two reads cut at every offset: the session with the progress stops
// after the same read with the same result as the session that parses after every read.
TEST(ParseProgress, SessionsStopAtTheSameReadWithTheSameResult) {
    const auto inputs = all_inputs();
    for (const auto& p : parsers()) {
        for (const auto& in : inputs) {
            SCOPED_TRACE(std::string(p.name) + " on " + in.name);
            const std::size_t size = in.bytes.size();
            std::vector<std::vector<std::size_t>> plans;
            for (std::size_t chunk : {2, 3, 7, 64, 4096}) plans.push_back(reads_of(size, chunk));
            for (std::size_t cut = 1; cut < size; ++cut) plans.push_back({cut, size});
            for (const auto& ends : plans) {
                const Outcome before = run(p, in.bytes, ends, false);
                const Outcome now = run(p, in.bytes, ends, true);
                ASSERT_EQ(now.read, before.read) << "reads of " << ends.front() << " first";
                ASSERT_EQ(now.result, before.result) << "reads of " << ends.front() << " first";
            }
        }
    }
}

}  // namespace
