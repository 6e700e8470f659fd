// The default plugin list: every emulator, in its fixed order, on its port, and one MySQL greeting
// (its challenge drawn once per process) whichever list a caller gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tcp/plugins/all.hpp"
#include "tcp/plugins/mysql.hpp"

namespace {

using NamePort = std::pair<std::string, std::uint16_t>;

std::vector<NamePort> listed(const std::vector<lurk::tcp::PluginHandle>& list) {
    std::vector<NamePort> out;
    for (const auto& p : list) out.emplace_back(std::string(p->name()), p->default_port());
    return out;
}

TEST(PluginRegistry, EveryEmulatorInOrderOnItsPort) {
    // The order decides which plugin a shared port runs, so it is part of what is checked.
    const std::vector<NamePort> want{
        {"postgresql", 5432}, {"mysql", 3306},      {"redis", 6379},  {"mongodb", 27017}, {"elasticsearch", 9200},
        {"ftp", 21},          {"smtp", 25},         {"ssh", 22},      {"telnet", 23},     {"http_admin", 8080},
        {"memcached", 11211}, {"docker_api", 2375}, {"mssql", 1433},  {"ldap", 389},      {"vnc", 5900},
        {"rdp", 3389},        {"smb", 445},
    };
    EXPECT_EQ(listed(lurk::tcp::default_plugins()), want);
}

TEST(PluginRegistry, EveryListSharesOneMysqlGreeting) {
    auto a = lurk::tcp::default_plugins();
    auto b = lurk::tcp::default_plugins();
    auto greeting = [](const std::vector<lurk::tcp::PluginHandle>& l) {
        for (const auto& p : l)
            if (p->name() == "mysql") return dynamic_cast<const lurk::tcp::MysqlPlugin&>(*p).greeting;
        return std::vector<std::uint8_t>{};
    };
    EXPECT_EQ(greeting(a), greeting(b));
    EXPECT_EQ(greeting(a).size(), 87u);
}

}  // namespace
