#pragma once

#include <string>
#include <string_view>

#include "model/records.h"
#include "util/status.h"

namespace taviro::model {

// Compact JSON, members in the order of record_layout.h (a result: SubjectID, CheckID,
// ID, Time, Status), parameters in byte order of their keys; an AgentConfig's
// "Delivery" only when it grants something. Fails only for a time whose year lies
// outside 0..9999.
util::Status EncodeJson(const CheckResult& result, std::string* out);
util::Status EncodeJson(const AgentConfig& config, std::string* out);
util::Status EncodeJson(const Check& check, std::string* out);

// Decodes into a fresh record and replaces `*out` only on success. A body that is just
// null succeeds and leaves `*out` as it was. Members match fields exactly, else case-
// insensitively to the first field in field order; unknown members are skipped.
// Errors carry the JSON layer's, the time parser's or the UUID parser's text (cut to
// about 1 KiB). A syntax error anywhere in the body wins over a value error before it;
// nesting deeper than 10000 levels is refused. A wrong type inside an optional extension
// ("Delivery") is no error: the extension decodes as its default, the rest as usual.
// Never throws.
util::Status DecodeJson(std::string_view body, AgentConfig* out);
util::Status DecodeJson(std::string_view body, CheckResult* out);
util::Status DecodeJson(std::string_view body, Check* out);

}  // namespace taviro::model
