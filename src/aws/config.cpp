/*
 * Turns environment variables and the shared config and credentials files into a profile, a region
 * and service endpoints, with no network access. load_shared_config takes the profile name from
 * the environment, parses both files with parse_ini and merges the chosen profile's sections.
 * configured_region and resolve_endpoint then read that SharedConfig together with the Env.
 * resolve_endpoint asks configured_endpoint for an override first and falls back to
 * regional_endpoint only when there is none and a region is known. Every environment lookup goes
 * through env_value, so a blank variable counts as unset.
 */
#include "aws/config.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lurk::aws {
namespace {

// Narrows the view rather than copying, so the result points into the caller's buffer and must not
// outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Each byte goes through unsigned char so bytes above 127 never reach tolower as negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An unopenable file yields an empty string, which parse_ini turns into an empty IniFile. A
// missing file and an empty file therefore look the same to callers.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Only a leading "~" or "~/" is expanded; "~user/x" is returned unchanged, and so is any path when
// HOME is unset or blank. Example: HOME=/home/a and "~/cfg" gives "/home/a/cfg".
std::string expand_home(const Env& env, std::string path) {
    if (path == "~" || path.starts_with("~/")) {
        auto home = env_value(env, "HOME");
        if (home) path = *home + path.substr(1);
    }
    return path;
}

// A set variable wins and is used untrimmed, with its tilde expanded; otherwise the fallback is
// joined to HOME. An empty result means neither is available, and load_shared_config then skips
// reading that file.
std::string file_path(const Env& env, std::string_view var, std::string_view fallback) {
    if (auto v = env_value(env, var)) return expand_home(env, *v);
    auto home = env_value(env, "HOME");
    if (!home) return {};
    return *home + "/" + std::string(fallback);
}

// Only the word "true" counts, in any case and with surrounding whitespace ignored; "1", "yes" and
// an unset value are all false.
bool is_true(std::optional<std::string> v) { return v && lower(trim(*v)) == "true"; }

// Accepts 1 to 63 letters, digits and hyphens, with no hyphen at either end. Dots and other
// characters are refused so the region can be placed into a host name as one label.
bool valid_region(std::string_view r) {
    if (r.empty() || r.size() > 63 || r.front() == '-' || r.back() == '-') return false;
    for (unsigned char c : r)
        if (!std::isalnum(c) && c != '-') return false;
    return true;
}

}  // namespace

// The name is copied into a std::string first because getenv needs a NUL-terminated name and a
// string_view need not be terminated.
Env process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

// The value is returned untrimmed; callers trim it when they need to.
std::optional<std::string> env_value(const Env& env, std::string_view name) {
    auto v = env(name);
    if (!v || trim(*v).empty()) return std::nullopt;
    return v;
}

bool env_true(const Env& env, std::string_view name) { return is_true(env_value(env, name)); }

// Reads line by line, drops a trailing '\r', and skips blank lines and lines starting with '#' or
// ';' after trimming. Keys are lower-cased and values trimmed with their case kept. A repeated key
// overwrites the earlier one, and a repeated header reopens the same section. Lines before any
// valid header are ignored, and so are lines after a header with no ']'.
IniFile parse_ini(std::string_view text) {
    IniFile file;
    IniSection* section = nullptr;
    std::string parent;  // the key that opened a sub-property block
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // Indentation is judged on the untrimmed line; raw cannot be empty here because the
        // trimmed line is not.
        const bool indented = std::isspace(static_cast<unsigned char>(raw.front()));
        if (line.front() == '[') {
            std::size_t close = line.find(']');
            if (close == std::string_view::npos) {
                section = nullptr;
                continue;
            }
            // "[profile  dev]" and "[profile dev]" name the same section.
            std::string_view inner = trim(line.substr(1, close - 1));
            std::string name;
            // Only the first whitespace run is collapsed; the rest is trimmed but kept whole, so
            // "[services  a b]" becomes "services a b".
            std::size_t sp = inner.find_first_of(" \t");
            if (sp == std::string_view::npos) {
                name = inner;
            } else {
                name = std::string(inner.substr(0, sp)) + " " + std::string(trim(inner.substr(sp)));
            }
            // operator[] creates the section when it is absent, so a header with no keys still
            // leaves an entry. std::map keeps this pointer valid as later sections are inserted.
            section = &file[name];
            // A sub-property block never runs past a section header.
            parent.clear();
            continue;
        }
        if (!section) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = lower(trim(line.substr(0, eq)));
        std::string value(trim(line.substr(eq + 1)));
        // An indented key joins the open block as "parent.key". An indented key with no open block
        // is stored as an ordinary key.
        if (indented && !parent.empty()) {
            (*section)[parent + "." + key] = value;
            continue;
        }
        (*section)[key] = value;
        // An empty value opens a block. For example, "s3 =" followed by an indented "endpoint_url
        // = x" stores "s3.endpoint_url". A key with a non-empty value closes the block.
        parent = value.empty() ? key : std::string();
    }
    return file;
}

// An empty value counts as absent, so "region =" does not count as setting anything.
std::optional<std::string> SharedConfig::get(std::string_view key) const {
    auto it = profile.find(std::string(key));
    if (it == profile.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// The config file names a profile "[profile x]" and the credentials file plain "[x]". For
// "default" the config file's "[profile default]" is preferred over "[default]". profile_found is
// set when either file has the section, even an empty one.
SharedConfig load_shared_config(const Env& env) {
    SharedConfig out;
    out.profile_name = "default";
    for (std::string_view var : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
        if (auto v = env_value(env, var)) {
            out.profile_name = std::string(trim(*v));
            out.profile_named_by = var;
            break;
        }
    }
    std::string config_path = file_path(env, "AWS_CONFIG_FILE", ".aws/config");
    std::string creds_path = file_path(env, "AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
    out.config_file = config_path.empty() ? IniFile{} : parse_ini(read_file(config_path));
    IniFile creds = creds_path.empty() ? IniFile{} : parse_ini(read_file(creds_path));

    const IniSection* from_config = nullptr;
    if (out.profile_name == "default") {
        if (auto it = out.config_file.find("profile default"); it != out.config_file.end())
            from_config = &it->second;
        else if (auto it2 = out.config_file.find("default"); it2 != out.config_file.end())
            from_config = &it2->second;
    } else if (auto it = out.config_file.find("profile " + out.profile_name); it != out.config_file.end()) {
        from_config = &it->second;
    }
    if (from_config) {
        out.profile = *from_config;
        out.profile_found = true;
    }
    // Credentials file keys are copied over the config file's, so a key present in both takes the
    // credentials file's value.
    if (auto it = creds.find(out.profile_name); it != creds.end()) {
        for (const auto& [k, v] : it->second) out.profile[k] = v;
        out.profile_found = true;
    }
    return out;
}

// Environment values are trimmed here, and the profile value was already trimmed by parse_ini. The
// region is not validated; regional_endpoint does that.
std::optional<std::string> configured_region(const Env& env, const SharedConfig& shared) {
    if (auto v = env_value(env, "AWS_REGION")) return std::string(trim(*v));
    if (auto v = env_value(env, "AWS_DEFAULT_REGION")) return std::string(trim(*v));
    if (auto v = shared.get("region")) return v;
    return std::nullopt;
}

std::optional<std::string> configured_endpoint(const ServiceInfo& service, const Env& env,
                                               const SharedConfig& shared) {
    // The ignore switch may come from either the environment or the profile, and it disables all
    // four override sources at once.
    if (env_true(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") || is_true(shared.get("ignore_configured_endpoint_urls")))
        return std::nullopt;
    if (auto v = env_value(env, "AWS_ENDPOINT_URL_" + std::string(service.env_suffix))) return std::string(trim(*v));
    if (auto v = env_value(env, "AWS_ENDPOINT_URL")) return std::string(trim(*v));
    if (auto services = shared.get("services")) {
        auto it = shared.config_file.find("services " + *services);
        if (it != shared.config_file.end()) {
            auto e = it->second.find(std::string(service.config_key) + ".endpoint_url");
            if (e != it->second.end() && !e->second.empty()) return e->second;
        }
    }
    if (auto v = shared.get("endpoint_url")) return v;
    return std::nullopt;
}

std::optional<std::string> regional_endpoint(const ServiceInfo& service, std::string_view region, bool fips,
                                             bool dualstack) {
    if (!valid_region(region)) return std::nullopt;
    std::string suffix = "amazonaws.com", dual_suffix = "api.aws";
    if (region.starts_with("cn-")) {
        suffix = "amazonaws.com.cn";
        dual_suffix = "api.amazonwebservices.com.cn";
    } else if (region.starts_with("us-isob-")) {
        suffix = dual_suffix = "sc2s.sgov.gov";
    } else if (region.starts_with("us-isof-")) {
        suffix = dual_suffix = "csp.hci.ic.gov";
    } else if (region.starts_with("us-iso-")) {
        suffix = dual_suffix = "c2s.ic.gov";
    } else if (region.starts_with("eu-isoe-")) {
        suffix = dual_suffix = "cloud.adc-e.uk";
    } else if (region.starts_with("eusc-")) {
        suffix = dual_suffix = "amazonaws.eu";
    }
    std::string name(service.endpoint_prefix);
    // GovCloud's plain names are already FIPS endpoints.
    if (fips && !region.starts_with("us-gov-")) name += "-fips";
    return "https://" + name + "." + std::string(region) + "." + (dualstack ? dual_suffix : suffix) + "/";
}

// An override needs no region. With no override and no region the result is empty.
std::optional<std::string> resolve_endpoint(const ServiceInfo& service, const std::optional<std::string>& region,
                                            const Env& env, const SharedConfig& shared) {
    if (auto e = configured_endpoint(service, env, shared)) return e;
    if (!region) return std::nullopt;
    // When the environment variable is set it decides, even when it says false, so
    // AWS_USE_FIPS_ENDPOINT=false masks use_fips_endpoint = true in the profile. The same holds
    // for dual-stack.
    bool fips = env_value(env, "AWS_USE_FIPS_ENDPOINT") ? env_true(env, "AWS_USE_FIPS_ENDPOINT")
                                                       : is_true(shared.get("use_fips_endpoint"));
    bool dual = env_value(env, "AWS_USE_DUALSTACK_ENDPOINT") ? env_true(env, "AWS_USE_DUALSTACK_ENDPOINT")
                                                            : is_true(shared.get("use_dualstack_endpoint"));
    return regional_endpoint(service, *region, fips, dual);
}

}  // namespace lurk::aws
