#pragma once
// Just enough BSON reading for the MongoDB emulator: one flat walk over a document that records
// the handful of elements that reveal a handshake or a login, and never fails on malformed input.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tcp/plugin.hpp"
#include "util/bytes.hpp"

namespace lurk::tcp {

using ParamMap = std::unordered_map<std::string, std::string>;

// Walks the document at the start of doc, filling command, database, user, mechanism and payload.
// Incomplete only when the document's own length is not yet all there; anything malformed just
// ends the walk with what was recorded so far.
[[nodiscard]] SessionResult<void> read_bson_document(Bytes doc, ParamMap& params);

// The user name of a SCRAM client-first message ("n,,n=user,r=nonce"), given either as it stands
// or Base64-encoded.
std::optional<std::string> extract_scram_user(std::string_view text);

}  // namespace lurk::tcp
