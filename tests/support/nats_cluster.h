#ifndef SARN_TESTS_SUPPORT_NATS_CLUSTER_H_
#define SARN_TESTS_SUPPORT_NATS_CLUSTER_H_

// A real nats-server cluster for the federation tests: N nodes on loopback
// ports the kernel handed out, routes between every pair, JetStream with
// file storage under the test's own folder.  Every node is killed when the
// cluster object goes.  With UseTls the clients' connections are TLS (the
// routes stay plain, on loopback).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace sarn_test {

class NatsCluster {
 public:
  NatsCluster() = default;
  ~NatsCluster() {
    for (std::size_t i = 0; i < m_vecNodes.size(); ++i) Kill(i);
  }
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // Starts nodes nodes with their logs and stores under dir and waits, at
  // most timeout, until every node is ready and has a JetStream metadata
  // leader.  False (with the reason in Why()) otherwise.
  // A port taken by someone else between choosing and binding it fails the
  // attempt; a second attempt chooses new ports and a new folder.
  bool Start(const std::string& dir, std::size_t nodes = 3,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string why;
    for (int attempt = 0; attempt < 2; ++attempt) {
      for (std::size_t i = 0; i < m_vecNodes.size(); ++i) Kill(i);
      m_strDir = dir + "/nats-" + std::to_string(attempt);
      mkdir(m_strDir.c_str(), 0755);
      m_vecNodes.assign(nodes, Node());
      for (std::size_t i = 0; i < nodes; ++i) {
        m_vecNodes[i].m_iClientPort = FreeLoopbackPort();
        m_vecNodes[i].m_iRoutePort = FreeLoopbackPort();
      }
      // One node after the other, each listening before the next starts
      // (three starting at once sometimes leave one without the cluster's
      // metadata leader).
      bool launched = true;
      for (std::size_t i = 0; i < nodes && launched; ++i)
        launched = Launch(i) && WaitUntil([&] {
                     return ReadFile(LogPath(i)).find("Listening for route connections") != std::string::npos;
                   }, std::chrono::seconds(10));
      if (launched && WaitReady(timeout)) return true;
      why += m_strWhy + "\n";
    }
    m_strWhy = why;
    return false;
  }

  // Before Start: every node serves its clients TLS with cert and key and
  // asks each client for a certificate signed by ca.
  void UseTls(const std::string& cert, const std::string& key, const std::string& ca) {
    m_vecTlsArgs = {"--tlsverify", "--tlscert", cert, "--tlskey", key, "--tlscacert", ca};
  }

  std::size_t Size() const { return m_vecNodes.size(); }
  std::string Url(std::size_t i) const {
    return std::string(m_vecTlsArgs.empty() ? "nats" : "tls") + "://127.0.0.1:" +
           std::to_string(m_vecNodes.at(i).m_iClientPort);
  }
  // Every node's URL, comma-separated, starting with node first.
  std::string Urls(std::size_t first = 0) const {
    std::string out;
    for (std::size_t k = 0; k < m_vecNodes.size(); ++k) {
      if (!out.empty()) out += ",";
      out += Url((first + k) % m_vecNodes.size());
    }
    return out;
  }
  int ClientPort(std::size_t i) const { return m_vecNodes.at(i).m_iClientPort; }
  std::string LogPath(std::size_t i) const { return m_strDir + "/nats" + std::to_string(i) + ".log"; }
  const std::string& Why() const { return m_strWhy; }

  // kill -9 of node i.
  void Kill(std::size_t i) {
    Node& n = m_vecNodes.at(i);
    if (n.m_iPid > 0) {
      kill(n.m_iPid, SIGKILL);
      waitpid(n.m_iPid, nullptr, 0);
    }
    n.m_iPid = -1;
  }

  // Starts node i again on its ports and store; true once it is ready
  // (within timeout).
  bool Restart(std::size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Kill(i);
    const std::size_t before = CountOf(ReadFile(LogPath(i)), "Server is ready");
    if (!Launch(i)) return false;
    return WaitUntil([&] { return CountOf(ReadFile(LogPath(i)), "Server is ready") > before; },
                     timeout);
  }

 private:
  struct Node {
    int m_iClientPort = 0;
    int m_iRoutePort = 0;
    pid_t m_iPid = -1;
  };

  bool Launch(std::size_t i) {
    Node& n = m_vecNodes[i];
    const std::string store = m_strDir + "/js" + std::to_string(i);
    mkdir(store.c_str(), 0755);
    std::string routes;
    for (std::size_t k = 0; k < m_vecNodes.size(); ++k) {
      if (k == i) continue;
      if (!routes.empty()) routes += ",";
      routes += "nats://127.0.0.1:" + std::to_string(m_vecNodes[k].m_iRoutePort);
    }
    std::vector<std::string> args = {
        "nats-server", "-a", "127.0.0.1", "-p", std::to_string(n.m_iClientPort),
        "-n", "n" + std::to_string(i), "--cluster_name", "sarn-test",
        "--cluster", "nats://127.0.0.1:" + std::to_string(n.m_iRoutePort),
        "--routes", routes, "-js", "-sd", store};
    args.insert(args.end(), m_vecTlsArgs.begin(), m_vecTlsArgs.end());
    // Made before the fork: the child only moves descriptors and executes.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string path = FindProgram("nats-server");
    const int log = open(LogPath(i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      m_strWhy = "cannot open " + LogPath(i);
      return false;
    }
    n.m_iPid = fork();
    if (n.m_iPid == 0) {
      dup2(log, 1);
      dup2(log, 2);
      closefrom(3);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(log);
    if (n.m_iPid < 0) {
      m_strWhy = "fork failed";
      return false;
    }
    return true;
  }

  bool WaitReady(std::chrono::milliseconds timeout) {
    const bool ok = WaitUntil(
        [&] {
          for (std::size_t i = 0; i < m_vecNodes.size(); ++i) {
            const std::string log = ReadFile(LogPath(i));
            if (log.find("Server is ready") == std::string::npos) return false;
            if (log.find("metadata leader") == std::string::npos) return false;
          }
          return true;
        },
        timeout);
    if (!ok) {
      m_strWhy = "the NATS cluster was not ready in time";
      for (std::size_t i = 0; i < m_vecNodes.size(); ++i) {
        const std::string log = ReadFile(LogPath(i));
        int status = 0;
        const bool gone = m_vecNodes[i].m_iPid > 0 && waitpid(m_vecNodes[i].m_iPid, &status, WNOHANG) > 0;
        if (gone) m_vecNodes[i].m_iPid = -1;
        m_strWhy += "\n--- node " + std::to_string(i) + (gone ? " (exited)" : "") + " (last lines):\n" +
                    log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
      }
      return false;
    }
    return true;
  }

  std::string m_strDir;
  std::string m_strWhy;
  std::vector<Node> m_vecNodes;
  std::vector<std::string> m_vecTlsArgs;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_NATS_CLUSTER_H_
