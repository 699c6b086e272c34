// The fields of a formatted event message, as the event channel input adds
// them to every event's record.
#pragma once

#include <string_view>
#include <vector>

#include "common/log_object.h"

namespace pelto::input {

// The fields of a formatted event message: "DescriptionTitle" from a first
// line such as "Sample event.", then "<section>_<label>" for every indented
// "\t<label>:\t<value>" line under a "<section>:" line, keys lower case
// with blanks as "_". Every value is a text.
LogObject parseLikeFluent(std::string_view message);

// The fields of parseLikeFluent in message order, a repeated key as often
// as it occurs: storing them one after the other gives the result.
std::vector<Field> parseLikeFluentFields(std::string_view message);

// Stores `parsed` (parseLikeFluentFields) into `record`, a later value of a
// key replacing an earlier one, as storing them in message order would.
void storeParsed(LogObject& record, std::vector<Field>& parsed);

}  // namespace pelto::input
