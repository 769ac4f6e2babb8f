#pragma once

#include <cstddef>
#include <string>

namespace target_encoder {

// The engine's names and texts that its callers rely on word for word:
// Python code matches the messages of the exceptions an abort becomes, and
// users set the variables. The pool size's variables are named in
// worker_pool/pool_size.hpp, the binding's names in lib/fixed_texts.hpp.

// Users set it (to anything but empty or "0") for a backtrace in every abort report.
inline constexpr const char* backtrace_variable = "ZELVANE_BACKTRACE";

// Starts every abort report on standard error, which users search logs for.
inline constexpr const char* abort_report_prefix = "zelvane_encoders: thread '";

// Every value that had to be present and was not (an empty target at fit,
// an unseen category at transform): callers catch one message for all.
inline constexpr const char* absent_value_message = "expected a value to be present, but there was none";

// An encoding asked for before the target mean exists.
inline constexpr const char* statistics_missing_message =
    "Target statistics were not computed prior to encoding computation";

// Followed by the reason the process's worker pool could not be started.
inline constexpr const char* pool_unavailable_message = "The global thread pool has not been initialized.: ";

// Transforming data with more columns than were fitted; callers parse the counts.
inline std::string column_out_of_range_message(std::size_t fitted_columns) {
    return "index out of bounds: the len is " + std::to_string(fitted_columns) + " but the index is " +
           std::to_string(fitted_columns);
}

}  // namespace target_encoder
