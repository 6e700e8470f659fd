// The default plugin list: the database emulators on their ports, and one MySQL greeting (its
// challenge drawn once per process) whichever list a caller gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tcp/plugins/all.hpp"
#include "tcp/plugins/mysql.hpp"

namespace {

TEST(PluginRegistry, RegisteredWithTheirPorts) {
    const std::map<std::string, std::uint16_t> want{{"postgresql", 5432}, {"mysql", 3306}, {"redis", 6379}, {"memcached", 11211}};
    std::map<std::string, std::uint16_t> got;
    for (const auto& p : lurk::tcp::default_plugins())
        if (want.contains(std::string(p->name()))) got[std::string(p->name())] = p->default_port();
    EXPECT_EQ(got, want);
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
