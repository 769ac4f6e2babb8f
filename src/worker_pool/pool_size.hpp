#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace worker_pool {

// A whole unsigned decimal number that fits in 64 bits, one leading '+'
// allowed; anything else is not a number.
std::optional<std::uint64_t> parse_count(std::string_view text);

// The variables users set to size the pool; their names are fixed.
inline constexpr const char* thread_count_variable = "RAYON_NUM_THREADS";
inline constexpr const char* cpu_count_variable = "RAYON_RS_NUM_CPUS";

// `thread_count_variable` decides when it is a number (0 meaning the CPU
// count); otherwise a positive `cpu_count_variable`; otherwise the CPU count.
std::uint64_t worker_count_from(const char* num_threads, const char* rs_num_cpus, std::uint64_t cpu_count);

// CPUs granted by a quota, rounded up; absent when there is no positive quota.
std::optional<std::uint64_t> cpus_from_cgroup_v1(std::string_view quota_us, std::string_view period_us);
std::optional<std::uint64_t> cpus_from_cgroup_v2(std::string_view cpu_max);

// Where the process's control group of one hierarchy lies in the file system:
// from the lines of /proc/self/cgroup and /proc/self/mountinfo. Version 2 when
// `controller` is empty, else the version 1 hierarchy holding that controller.
std::optional<std::string> cgroup_directory(std::string_view proc_cgroup, std::string_view mountinfo,
                                            std::string_view controller);

// The CPUs in the affinity mask (online processors when it cannot be read),
// lowered to the control group's CPU quota.
std::uint64_t available_cpu_count();

// The variables that size the pool, as they stood when read; absent when unset.
struct SizeEnvironment {
    std::optional<std::string> num_threads;
    std::optional<std::string> rs_num_cpus;
};

// Reads the variables with getenv, which races any thread that changes the
// environment meanwhile: call it only where nobody can.
SizeEnvironment read_size_environment();

// The pool size from those variables and the machine.
std::uint64_t configured_worker_count(const SizeEnvironment& environment);

}  // namespace worker_pool
