// Where an input's records go: the tags a record of an entry may carry, and
// the output map that lists, per tag, the outputs whose tag pattern matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "output/output.h"

namespace pelto {

// Compiles every input "filename" and "exclude" into CompiledFilename and
// CompiledExclude and every output "tag" into CompiledTag, in file order. A
// pattern that does not compile is fatal (the process ends after the
// message).
void compileInputOutputRegex(Configuration& configuration);

// The same compilation, stopping at the first pattern that does not compile
// and returning the message compileInputOutputRegex would end the process
// with. Patterns before it stay compiled.
Error compileInputOutputPatterns(Configuration& configuration);

// Whether `pattern` (a CompiledFilename or CompiledTag) is found anywhere in
// `text`. A pattern never compiled finds nothing.
bool patternFinds(const std::shared_ptr<const re2::RE2>& pattern, std::string_view text);

// Whether a file named `name` (no directory) is one the entry follows: its
// "filename" finds a match and its "exclude" none. Walks and new-file notices
// alike ask this.
bool selectsFile(const inputConf& entry, std::string_view name);

// The entry's "tag" followed by the "new_tag" of each of its "rewrite_tag"
// filters, in filter order; duplicates stay.
std::vector<std::string> routingTags(const inputConf& entry);

// Appends to map[tag] a new output object for every output entry, in file
// order, whose CompiledTag finds a match in `tag`; an entry of a type other
// than "file" and "fluentd" is logged and skipped. Objects are never shared
// with another map: every call creates its own. `debugDirectory` is where
// "file" outputs write.
void calculateRelatedOutput(output::OutputMap& map, const std::string& tag,
                            const std::vector<outputConf>& outputs,
                            const std::string& debugDirectory);

// A new output object for the entry `out`, or null for a type other than
// "file" and "fluentd". Connects nothing and opens no file.
std::shared_ptr<output::Output> newOutputFor(const outputConf& out,
                                             const std::string& debugDirectory);

// How validate and the agent log name an input entry: its place in the
// configuration (from 1 for `index` 0), its type and its tag:
// input 1 (tail "app").
std::string inputLabel(std::size_t index, const inputConf& entry);

// Why an entry gets nothing of a file that an earlier entry reads already
// (one routine per file), and how to ship the file's records two ways.
std::string sharedFileWarning(const std::string& path, const std::string& readerLabel,
                              const std::string& skippedLabel);

// Why the entry `out` is open to a man in the middle: a text when it speaks
// TLS with the certificate checks off ("verify": false), empty otherwise.
// The shared-key handshake does not make up for it, since such a peer can
// relay it to the real collector.
std::string uncheckedCertificateWarning(const outputConf& out);

// Logs uncheckedCertificateWarning at warning level, once for every output
// entry it concerns.
void warnAboutUncheckedCertificates(const std::vector<outputConf>& outputs);

// The output map of an entry: calculateRelatedOutput for each routing tag.
// Empty when no output matches any of them.
output::OutputMap relatedOutputsOf(const inputConf& entry, const std::vector<outputConf>& outputs,
                                   const std::string& debugDirectory);

}  // namespace pelto
