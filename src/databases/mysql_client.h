// The MySQL/MariaDB command-line client, under whichever name the host
// installs it: "mysql" (Debian 12 and 13 both ship it as a link to mariadb),
// else "mariadb", the only name a MariaDB client without the old links has.
#pragma once

#include <string>

#include "host/runner.h"

namespace qm {

// The name to run; "mysql" when neither is installed, so that a run fails
// with the usual name in its message.
inline std::string mysqlClient() {
  if (binaryExists("mysql")) return "mysql";
  if (binaryExists("mariadb")) return "mariadb";
  return "mysql";
}

inline bool mysqlClientInstalled() { return binaryExists("mysql") || binaryExists("mariadb"); }

}  // namespace qm
