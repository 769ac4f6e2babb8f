/*
 * Works out how many workers a pool gets: the pool-size variables decide first, else the CPUs this
 * process may use. That count starts from the affinity mask, or the online processors, and is
 * lowered to the control group's CPU quota. The quota is found by matching /proc/self/cgroup
 * against /proc/self/mountinfo, then reading cpu.max (version 2) or the CFS quota and period files
 * (version 1). The parsers take file contents as strings; only cgroup_cpu_quota,
 * available_cpu_count and read_size_environment read the system.
 */
#include "pool_size.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace worker_pool {
namespace {

// Keeps empty parts: "a,,b" gives "a", "", "b", and empty text gives one empty part. On the last
// part npos is passed as the length, so substr runs to the end.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Text that is all blanks gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A file that cannot be opened yields an empty string, which every parser below rejects.
std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Unset gives no count, but "0" still parses, so callers test for zero themselves.
std::optional<std::uint64_t> positive_count(const char* text) {
    if (text == nullptr) return std::nullopt;
    return parse_count(text);
}

// Rounds up: a quota of 150000 over a period of 100000 gives 1 + 1 = 2 CPUs. "max", a negative
// value or a zero on either side gives no quota.
std::optional<std::uint64_t> ceil_ratio(std::string_view quota, std::string_view period) {
    const auto quota_value = parse_count(trim(quota));
    const auto period_value = parse_count(trim(period));
    if (!quota_value || !period_value || *quota_value == 0 || *period_value == 0) return std::nullopt;
    return *quota_value / *period_value + (*quota_value % *period_value != 0 ? 1 : 0);
}

// The mount of one hierarchy: its root inside the hierarchy and its mount point.
struct CgroupMount {
    std::string_view root;
    std::string_view mount_point;
};

// After the "-" come the filesystem type, the source and the superblock options. Version 1 lists
// its controllers among those options, as in "rw,cpu,cpuacct". The size checks keep dash[3] in
// range, and the first matching line wins.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, std::string_view controller) {
    for (std::string_view line : split(mountinfo, '\n')) {
        const auto fields = split(line, ' ');
        const auto dash = std::ranges::find(fields, std::string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view filesystem = dash[1];
        const bool matches = controller.empty()
                                 ? filesystem == "cgroup2"
                                 : filesystem == "cgroup" && std::ranges::count(split(dash[3], ','), controller) > 0;
        if (matches) return CgroupMount{fields[3], fields[4]};
    }
    return std::nullopt;
}

// Lines read "hierarchy:controllers:path"; version 2 has hierarchy 0 and no controllers.
std::optional<std::string_view> find_cgroup_path(std::string_view proc_cgroup, std::string_view controller) {
    for (std::string_view line : split(proc_cgroup, '\n')) {
        const auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        const bool matches = controller.empty() ? fields[0] == "0" && fields[1].empty()
                                                : std::ranges::count(split(fields[1], ','), controller) > 0;
        // The path itself may contain ':', so it is everything after the second one.
        if (matches) return line.substr(fields[0].size() + fields[1].size() + 2);
    }
    return std::nullopt;
}

// When version 2 is found but cpu.max is missing or says "max", the version 1 cpu hierarchy is
// still tried.
std::optional<std::uint64_t> cgroup_cpu_quota() {
    const std::string proc_cgroup = read_file("/proc/self/cgroup");
    const std::string mountinfo = read_file("/proc/self/mountinfo");
    // A host may mount both hierarchies; the cpu controller sits in one of them.
    if (const auto directory = cgroup_directory(proc_cgroup, mountinfo, "")) {
        if (const auto cpus = cpus_from_cgroup_v2(read_file(*directory + "/cpu.max"))) return cpus;
    }
    if (const auto directory = cgroup_directory(proc_cgroup, mountinfo, "cpu")) {
        return cpus_from_cgroup_v1(read_file(*directory + "/cpu.cfs_quota_us"),
                                   read_file(*directory + "/cpu.cfs_period_us"));
    }
    return std::nullopt;
}

}  // namespace

// Any space, sign other than one leading '+', or other character rejects the text, so callers trim
// first. The overflow test rejects 18446744073709551616 before the multiply wraps.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        const auto units = static_cast<std::uint64_t>(digit - '0');
        if (value > (UINT64_MAX - units) / 10) return std::nullopt;
        value = value * 10 + units;
    }
    return value;
}

// A non-numeric thread count falls through to the CPU variable. A zero CPU variable is ignored.
std::uint64_t worker_count_from(const char* num_threads, const char* rs_num_cpus, std::uint64_t cpu_count) {
    if (const auto count = positive_count(num_threads)) return *count > 0 ? *count : cpu_count;
    if (const auto count = positive_count(rs_num_cpus); count && *count > 0) return *count;
    return cpu_count;
}

std::optional<std::uint64_t> cpus_from_cgroup_v1(std::string_view quota_us, std::string_view period_us) {
    return ceil_ratio(quota_us, period_us);
}

std::optional<std::uint64_t> cpus_from_cgroup_v2(std::string_view cpu_max) {
    const auto fields = split(trim(cpu_max), ' ');
    if (fields.size() != 2) return std::nullopt;
    return ceil_ratio(fields[0], fields[1]);
}

// With root "/docker/abc", the path "/docker/abc/sub" gives mount point + "/sub". The path
// "/docker/abcd" is refused because it only shares characters, not a component.
std::optional<std::string> cgroup_directory(std::string_view proc_cgroup, std::string_view mountinfo,
                                            std::string_view controller) {
    const auto path = find_cgroup_path(proc_cgroup, controller);
    const auto mount = find_cgroup_mount(mountinfo, controller);
    if (!path || !mount) return std::nullopt;
    std::string_view relative = *path;
    if (mount->root != "/") {
        // The group must lie in the mounted subtree: whole path components.
        const bool inside = relative.starts_with(mount->root) &&
                            (relative.size() == mount->root.size() || relative[mount->root.size()] == '/');
        if (!inside) return std::nullopt;
        relative.remove_prefix(mount->root.size());
    }
    std::string directory(mount->mount_point);
    if (!relative.empty() && relative != "/") directory += relative;
    return directory;
}

// The result is at least one, whatever the mask or quota gives.
std::uint64_t available_cpu_count() {
    std::uint64_t count = 0;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        count = static_cast<std::uint64_t>(CPU_COUNT(&mask));
    } else {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::uint64_t>(online) : 1;
    }
    if (const auto quota = cgroup_cpu_quota()) count = std::min(count, *quota);
    return std::max<std::uint64_t>(count, 1);
}

// The values are copied into strings, so later changes to the environment do not reach them.
SizeEnvironment read_size_environment() {
    const auto value_of = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return value;
    };
    return {value_of(thread_count_variable), value_of(cpu_count_variable)};
}

// The CPU count is worked out, /proc read included, even when a variable decides.
std::uint64_t configured_worker_count(const SizeEnvironment& environment) {
    const auto text_of = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };
    return worker_count_from(text_of(environment.num_threads), text_of(environment.rs_num_cpus), available_cpu_count());
}

}  // namespace worker_pool
