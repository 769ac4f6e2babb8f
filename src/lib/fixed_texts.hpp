#pragma once

#include <concepts>

namespace zelvane {

// The binding's names and texts that Python code relies on: it imports the
// module and classes by name, catches the exception by its name, and
// matches the messages word for word. The engine's own are in
// target_encoder/fixed_texts.hpp.

inline constexpr const char* module_name = "zelvane_encoders";

// The C API version the module is created for; every interpreter this
// module builds for accepts it.
inline constexpr int module_api_version = 1013;

// The exception every engine failure becomes, subclassing BaseException so
// that `except Exception` does not swallow it.
inline constexpr const char* panic_exception_name = "_zelvane_runtime.PanicException";

// The base object of every result array, which owns its memory.
inline constexpr const char* slice_box_name = "_zelvane_runtime.SliceBox";
inline constexpr const char* slice_box_doc = "Memory store of an array whose buffer zelvane_encoders allocated.";

// Calling any of the module's types from Python.
inline constexpr const char* no_constructor_message = "No constructor defined";

// The names of the encoder classes and of their methods in messages.
struct EncoderNames {
    const char* class_name;
    const char* type_name;
    const char* fit_label;
    const char* transform_label;
};
template <std::floating_point T>
inline constexpr EncoderNames encoder_names =
    std::same_as<T, double> ? EncoderNames{"TargetEncoder_f64", "builtins.TargetEncoder_f64", "TargetEncoder_f64.fit()",
                                           "TargetEncoder_f64.transform()"}
                            : EncoderNames{"TargetEncoder_f32", "builtins.TargetEncoder_f32", "TargetEncoder_f32.fit()",
                                           "TargetEncoder_f32.transform()"};

// Failures of the interpreter or of NumPy, which become the panic exception;
// some are followed by the rendering of the Python exception behind them.
inline constexpr const char* failed_result_message = "an interpreter operation that had to succeed failed";
inline constexpr const char* numpy_import_failure = "Failed to import numpy module";
inline constexpr const char* numpy_capsule_failure = "Failed to get numpy capsule API";
inline constexpr const char* numpy_too_old_failure = "the installed NumPy is older than 1.23, which this module needs";
inline constexpr const char* class_setup_failure = "An error occurred while initializing class ";
inline constexpr const char* object_creation_failure = "Object creation failed.: ";
inline constexpr const char* python_api_failure = "Python API call failed";
inline constexpr const char* all_append_failure = "could not append __name__ to __all__: ";
inline constexpr const char* class_registration_failure = "Error adding class to python module: ";
inline constexpr const char* unknown_failure_message = "an unknown failure ended the call";

// TypeError formats for arguments of the wrong kind, in PyErr_Format's notation.
inline constexpr const char* not_convertible_format = "'%S' object cannot be converted to '%s'";
inline constexpr const char* shape_mismatch_format = "Shape Mismatch:\n from=(dim=%d, dtype=%s), to=(dim=%d, dtype=%s)";
inline constexpr const char* named_failure_format = "argument '%s': %s";
inline constexpr const char* repeated_argument_format = "%s got multiple values for argument: %s";
inline constexpr const char* missing_argument_format = "%s missing required positional argument: %s";
inline constexpr const char* unexpected_keyword_format = "%s got an unexpected keyword argument: %U";
inline constexpr const char* too_many_arguments_format = "%s takes at most %zd positional argument%s (%zd given)";

}  // namespace zelvane
