#pragma once
// Just enough XML for the Query protocol's answers: the text of the first element of a name.
#include <optional>
#include <string>
#include <string_view>

namespace lurk::aws {

// The entity-decoded text inside the first <tag ...>...</tag>; nothing when absent.
std::optional<std::string> xml_text(std::string_view doc, std::string_view tag);

}  // namespace lurk::aws
