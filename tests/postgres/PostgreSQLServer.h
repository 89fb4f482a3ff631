/*
 * Sets up a throwaway PostgreSQL server for the tests and offers small libpq helpers for their own
 * statements. Construction finds the binaries, prepares the folder, picks a port, runs initdb and
 * starts the server; destruction stops it. The server can also be stopped and started in between,
 * keeping its port and data. The server tools go through one private method, which switches user
 * when needed and collects their output in a log.
 */
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TemporaryFolder.h"

extern char** environ;

namespace kestrova::testing {

// A PostgreSQL server of its own in a temporary folder, on a free 127.0.0.1 port, with password
// login over TCP. Made once per test program: initdb takes seconds. Under root the server runs as
// `nobody`, since initdb refuses root.
class PostgreSQLServer {
 public:
  static constexpr const char* user = "kestrova";
  static constexpr const char* password = "s3cret-Pass";

  PostgreSQLServer() {
    binaries_ = findBinaries();
    ::chmod(folder_.path().c_str(), 0755);
    // World-readable, because initdb may run as another user and has to read it.
    folder_.write("password", password, 0644);
    if (::geteuid() == 0) {
      // The server's user must own the folder to create the data directory, socket and logs in it.
      const int dropped = ::chown(folder_.path().c_str(), kNobody, kNobody);
      (void)dropped;
    }
    port_ = freePort();
    // Password checks apply to TCP logins, the way the tests connect; only the local socket is
    // open without one. Skipping the sync saves time on data that is thrown away.
    run({binaries_ / "initdb", "-D", data().string(), "-U", user, "--pwfile", (folder_ / "password").string(),
         "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"});
    start();
  }
  ~PostgreSQLServer() { stop(); }

  // A fresh database on the server, and the URI that reaches it with the right password.
  std::string newDatabase() {
    // The counter keeps names distinct: the first database is records_1, the next records_2.
    const std::string name = "records_" + std::to_string(++databases_);
    PGconn* admin = connect(uri("postgres"));
    execute(admin, "CREATE DATABASE " + name);
    PQfinish(admin);
    return uri(name);
  }

  // The password goes in without percent-encoding, so it must hold no characters that are special
  // in a URI. Passing another one lets a test try a refused login.
  std::string uri(const std::string& database, const std::string& pass = password) const {
    return "postgresql://" + std::string(user) + ":" + pass + "@127.0.0.1:" + std::to_string(port_) + "/" +
           database + "?connect_timeout=10";
  }

  void start() {
    // With -w the call returns once the server is ready, so callers can connect at once. The
    // socket goes into the temporary folder, which the server's user can write to.
    run({binaries_ / "pg_ctl", "-D", data().string(), "-l", (folder_ / "server.log").string(), "-w", "-o",
         "-p " + std::to_string(port_) + " -k " + folder_.path().string() +
             " -c listen_addresses=127.0.0.1 -c fsync=off",
         "start"});
  }
  // Failure is ignored because the server may already be stopped, and the destructor must not
  // throw. Fast mode disconnects clients and rolls back their open transactions.
  void stop() { run({binaries_ / "pg_ctl", "-D", data().string(), "-m", "fast", "-w", "stop"}, false); }

  // A plain libpq connection for the test's own statements.
  static PGconn* connect(const std::string& uri) {
    PGconn* connection = PQconnectdb(uri.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
      // Copied first, since the message belongs to the connection that is freed next.
      const std::string message = PQerrorMessage(connection);
      PQfinish(connection);
      throw std::runtime_error("cannot connect: " + message);
    }
    return connection;
  }
  static void execute(PGconn* connection, const std::string& sql) {
    PGresult* result = PQexec(connection, sql.c_str());
    // Accepts statements that return rows as well as those that do not.
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    if (!ok) throw std::runtime_error(sql + ": " + message);
  }
  // Gives the first column of the first row as text, or an empty string when there is no row,
  // which includes a failed query.
  static std::string value(PGconn* connection, const std::string& sql) {
    PGresult* result = PQexec(connection, sql.c_str());
    std::string text = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return text;
  }

 private:
  // Must match the ids given to setpriv in run().
  static constexpr uid_t kNobody = 65534;

  std::filesystem::path data() const { return folder_ / "data"; }

  static std::filesystem::path findBinaries() {
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql")) {
      if (std::filesystem::exists(entry.path() / "bin" / "initdb")) return entry.path() / "bin";
    }
    throw std::runtime_error("no PostgreSQL server binaries under /usr/lib/postgresql");
  }

  static int freePort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0, which asks the kernel to choose a free one; getsockname then reads it
    // back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket);
    return ntohs(address.sin_port);
  }

  // Runs a server tool, as `nobody` when this process is root.
  void run(std::vector<std::string> arguments, bool mustSucceed = true) const {
    if (::geteuid() == 0) {
      arguments.insert(arguments.begin(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    // Built after the prefix is inserted, because inserting moves the strings these pointers lead
    // to.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto output = folder_ / "tool.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier tools. The next action must follow this one, as it
    // points standard error at the same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The inherited working directory may be closed to the `nobody` user.
    posix_spawn_file_actions_addchdir_np(&actions, folder_.path().c_str());
    pid_t child = 0;
    int status = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) ::waitpid(child, &status, 0);
    // posix_spawn reports failure through its return value; otherwise anything but a normal exit
    // with 0 counts as failure.
    if (mustSucceed && (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      throw std::runtime_error(arguments[0] + " failed:\n" + readFile(output));
    }
  }

  // Destroyed after the destructor body has run, so the files are removed only once the server has
  // been told to stop.
  TemporaryFolder folder_;
  std::filesystem::path binaries_;
  int port_ = 0;
  int databases_ = 0;
};

}  // namespace kestrova::testing
