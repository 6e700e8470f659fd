// The live SQL Server session (PRELOGIN answered, then LOGIN7) on any bytes in any
// cuts: it ends at the client's end of stream with an event of its own or an error, never a crash
// or a hang.
#include <cstddef>
#include <cstdint>

#include "session_driver.hpp"
#include "tcp/plugins/all.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto plugin = lurk::tcp::make_mssql_plugin();
    lurk::fuzz::run_session(*plugin, data, size);
    return 0;
}
