#pragma once
// The provider's shared settings: environment variables and the shared config/credentials files,
// and what follows from them without any network call (profile, region, endpoints).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lurk::aws {

// Looks an environment variable up; tests substitute a table.
using Env = std::function<std::optional<std::string>(std::string_view)>;
Env process_env();
// The variable's value, or nothing when it is unset, empty or blank.
std::optional<std::string> env_value(const Env& env, std::string_view name);
bool env_true(const Env& env, std::string_view name);

// An INI file: section -> key -> value. A sub-property (an indented "k = v" under "parent =") is
// stored as "parent.k".
using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;
IniFile parse_ini(std::string_view text);

struct SharedConfig {
    std::string profile_name;  // AWS_PROFILE, AWS_DEFAULT_PROFILE or "default"
    // The variable that named the profile; empty when none did and the profile is "default". A
    // profile a variable names must exist; the default one need not.
    std::string profile_named_by;
    IniSection profile;        // the active profile: config file keys, credentials file keys on top
    IniFile config_file;       // for [services ...] sections
    bool profile_found = false;

    std::optional<std::string> get(std::string_view key) const;
};

// Reads AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE (else ~/.aws/config and ~/.aws/credentials).
// Missing or unreadable files count as empty.
SharedConfig load_shared_config(const Env& env);

// AWS_REGION, then AWS_DEFAULT_REGION, then the profile's region.
std::optional<std::string> configured_region(const Env& env, const SharedConfig& shared);

struct ServiceInfo {
    std::string_view env_suffix;    // AWS_ENDPOINT_URL_<env_suffix>
    std::string_view config_key;    // key in a [services] section
    std::string_view endpoint_prefix;  // also the signing name
};
inline constexpr ServiceInfo kLogsService{"CLOUDWATCH_LOGS", "cloudwatch_logs", "logs"};
inline constexpr ServiceInfo kMonitoringService{"CLOUDWATCH", "cloudwatch", "monitoring"};
inline constexpr ServiceInfo kStsService{"STS", "sts", "sts"};

// A configured override (service variable, global variable, profile services section, profile
// endpoint_url), unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS / ignore_configured_endpoint_urls.
std::optional<std::string> configured_endpoint(const ServiceInfo& service, const Env& env,
                                               const SharedConfig& shared);
// The region's own endpoint, FIPS and dual-stack variants included; nothing for a region that
// is not a valid host label sequence.
std::optional<std::string> regional_endpoint(const ServiceInfo& service, std::string_view region, bool fips,
                                             bool dualstack);
// The override when there is one, else the regional endpoint.
std::optional<std::string> resolve_endpoint(const ServiceInfo& service, const std::optional<std::string>& region,
                                            const Env& env, const SharedConfig& shared);

}  // namespace lurk::aws
