// The field steps of a filter chain: add, delete, keep and unpack fields.
//
// Each step changes the record in place and never fails: a path that cannot
// be resolved makes the step, or the entry concerned, do nothing. Key paths
// are read by the input's parsing mode (see key_path.h). Without `override` a
// new field never replaces a value: it takes the first free name (host_1,
// host_2, ...); with it, existing values are replaced and a path may run
// through a value that is not an object by replacing it.
//
// The Filter is shared by every routine of an input entry and is only read.
#pragma once

#include <string_view>

#include "common/log_object.h"
#include "config/configuration.h"

namespace pelto::filter {

// "add_field": sets `Key` to `Value`.
void addField(LogObject& record, const Filter& filter, std::string_view parsingMode, bool override);

// "add_fields": addField for each entry of `Values`, in order.
void addFields(LogObject& record, const Filter& filter, std::string_view parsingMode,
               bool override);

// "add_field_by_log": sets `Key` to the template `Value`, then fills its "{}"
// placeholders left to right with the values of the `Keys` that are present
// (absent and null ones consume none; surplus placeholders stay). Texts are
// inserted as they are, signed integers in decimal, an empty object as
// nothing, any other value as its JSON text.
void addFieldByLog(LogObject& record, const Filter& filter, std::string_view parsingMode,
                   bool override);

// "del_field": removes `Key`; when that empties its parent object in the
// nested mode, the parent goes too (only that one level).
void deleteField(LogObject& record, const Filter& filter, std::string_view parsingMode,
                 bool override);

// "del_fields": deleteField for each entry of `Keys`, in order.
void deleteFields(LogObject& record, const Filter& filter, std::string_view parsingMode,
                  bool override);

// "keep_fields": the record becomes the `Keys` alone, each at its path split
// at every "." (so kept dotted paths always come out nested); a key whose
// path resolves but holds nothing is kept as null. No keys: no change.
void keepFields(LogObject& record, const Filter& filter, std::string_view parsingMode,
                bool override);

// "unpack_field": nested mode: the object under `Key` is removed and its
// members are set at the top level, replacing fields of the same name.
// Dotted flat mode: every top-level key containing `Key` + "." loses the
// first occurrence of it. Other modes: no change.
void unpackField(LogObject& record, const Filter& filter, std::string_view parsingMode,
                 bool override);

}  // namespace pelto::filter
