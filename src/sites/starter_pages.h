// What a new site shows before its owner uploads anything: the coming-soon
// page in the public directory and the starter application files that make a
// managed runtime answer at once. All texts are built here, with the domain
// and the runtime's display name filled in.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The page that every new site shows, for the domain and the runtime (any
// text; its display name is shown).
std::string comingSoonHTML(std::string_view domain, std::string_view runtime);

// True for a page written by the agent (it carries one of the starter markers);
// such a page may be re-rendered, anything else is the owner's.
bool isQuillMereStarterPage(std::string_view text);

// Starter files of the managed runtimes, written into the site root.
inline constexpr std::string_view kDockerStarterName = "Dockerfile.quillmere";
inline constexpr std::string_view kNodeStarterName = "server.js";
inline constexpr std::string_view kPythonStarterName = "app.py";

std::string dockerStarterFile();
std::string nodeStarterServer();
// WSGI application "app" for gunicorn, naming the domain.
std::string gunicornStarterApp(std::string_view domain);
// ASGI application "app" for uvicorn, naming the domain.
std::string fastapiStarterApp(std::string_view domain);

}  // namespace qm
