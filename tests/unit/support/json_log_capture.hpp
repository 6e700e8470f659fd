#pragma once
// Every log line written while it lives, as parsed JSON objects: JSON logging at INFO and above
// unless the filter variable asks for more, written synchronously to the capture.
#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "log/log.hpp"

namespace lurk::test {

struct JsonLogCapture {
    std::vector<boost::json::object> lines;

    JsonLogCapture() {
        log::install({"", true, false}, {});
        log::set_writer([this](std::string_view l) { lines.push_back(boost::json::parse(l).as_object()); });
    }
    ~JsonLogCapture() { log::set_writer({}); }
    JsonLogCapture(const JsonLogCapture&) = delete;
    JsonLogCapture& operator=(const JsonLogCapture&) = delete;

    // The fields of line `i`, the message first.
    boost::json::object fields(std::size_t i) const { return lines.at(i).at("fields").as_object(); }
    // The fields of every line with message `m`, in order.
    std::vector<boost::json::object> with_message(std::string_view m) const {
        std::vector<boost::json::object> out;
        for (const auto& l : lines)
            if (l.at("fields").at("message").as_string() == m) out.push_back(l.at("fields").as_object());
        return out;
    }
};

}  // namespace lurk::test
