// Runtime names of a site: the normal names that the rest of the agent compares against,
// the names people see, and which runtimes put an application behind nginx.
#pragma once

#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kRuntimePhpFpm = "nginx-php-fpm";
inline constexpr std::string_view kRuntimeStandalone = "nginx-standalone";
inline constexpr std::string_view kRuntimeDocker = "nginx-docker";
inline constexpr std::string_view kRuntimeNodejs = "nginx-nodejs";
inline constexpr std::string_view kRuntimeFastapi = "nginx-fastapi";
inline constexpr std::string_view kRuntimeGunicorn = "nginx-gunicorn";
inline constexpr std::string_view kRuntimeReverseProxy = "nginx-reverse-proxy";

// Trimmed; "static" is the standalone runtime; anything unknown (any other
// letter case too) is the PHP runtime.
std::string normalizeRuntimeTemplate(std::string_view text);
// The display name of the normalised text, e.g. "Nginx + Node.js".
std::string displayRuntime(std::string_view text);
// Runtimes with a managed service of their own, which nginx proxies to.
bool isManagedRuntime(std::string_view normalRuntime);

}  // namespace qm
