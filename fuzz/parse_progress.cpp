// An accumulating session parses only when its progress says the buffer may be whole: for each text
// parser, fed the input one read at a time (read sizes from the first byte), the progress must say
// so exactly at the first read after which the parser stops answering Incomplete.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tcp/plugins/docker_api.hpp"
#include "tcp/plugins/memcached.hpp"
#include "tcp/plugins/redis.hpp"

namespace {

template <class Progress, class Parse>
void check(Parse parse, lurk::Bytes input, std::size_t read_size) {
    Progress progress;
    for (std::size_t n = 0; n < input.size();) {
        n = n + read_size < input.size() ? n + read_size : input.size();
        const lurk::Bytes buffer = input.first(n);
        const auto r = parse(buffer);
        const bool decided = r || !r.error().is_incomplete();
        if (progress.may_complete(buffer) != decided) __builtin_trap();
        if (decided) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Reads of one byte half the time, so that every prefix is looked at.
    const std::size_t read_size = data[0] < 128 ? 1 : 1 + data[0] % 16;
    const lurk::Bytes input(data + 1, size - 1);
    // The three HTTP emulators share the head's progress and decide where request_lines does.
    check<lurk::tcp::http::HeadProgress>(lurk::tcp::parse_docker_request, input, read_size);
    check<lurk::tcp::MemcachedProgress>(lurk::tcp::parse_memcached_command, input, read_size);
    check<lurk::tcp::RedisProgress>(lurk::tcp::parse_redis_command, input, read_size);
    return 0;
}
