// The Prometheus text exposition format (version 0.0.4), written into a
// fixed buffer: families with their HELP and TYPE lines, samples, and
// histograms made cumulative from the in-memory buckets. Plus the table of
// what the server exposes, rendered from the live records.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/histogram.h"
#include "ops/process.h"
#include "ops/text.h"
#include "records/stats.h"

// The answer builder of the command replies: once something did not fit,
// the text is incomplete and nothing more is written.
using ExpositionWriter = TextOut;

void ryExpoBegin(ExpositionWriter& w, char* buffer, size_t size);
// The "# HELP" and "# TYPE" lines that open a family.
void ryExpoFamily(ExpositionWriter& w, const char* name, const char* type, const char* help);
// `name{label="value"} N`, or `name N` without a label; the value is escaped.
void ryExpoSample(ExpositionWriter& w, const char* name, const char* label, const char* labelValue, uint64_t value);
// The same with a duration in nanoseconds written as exact decimal seconds.
void ryExpoSampleSeconds(ExpositionWriter& w, const char* name, const char* label, const char* labelValue,
                         uint64_t ns);
// A whole histogram family of durations: cumulative _bucket lines in
// seconds, le="+Inf", _sum in seconds and _count.
void ryExpoHistogram(ExpositionWriter& w, const char* name, const char* help, const DurationHistogram& h);
// The length written, or 0 when the buffer was too small.
size_t ryExpoEnd(const ExpositionWriter& w);

// Label values of the counters kept per cause, in enum order.
extern const char* const LOGIN_REFUSAL_LABELS[LOGIN_REFUSALS];
extern const char* const DISCONNECT_CAUSE_LABELS[DISCONNECT_CAUSES];
extern const char* const DATAGRAM_DROP_LABELS[DATAGRAM_DROPS];

// Every family the server exposes, from the statistics, the socket layer,
// the pools and tables, and `process` (the values it has). Returns the
// length, or 0 when `size` is too small.
size_t ryExpositionRender(char* buffer, size_t size, const ProcessSample& process, uint64_t startCalendarNs);
