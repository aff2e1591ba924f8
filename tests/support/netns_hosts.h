#ifndef SARN_TESTS_SUPPORT_NETNS_HOSTS_H_
#define SARN_TESTS_SUPPORT_NETNS_HOSTS_H_

// Hosts as network namespaces, made and removed by the test itself: N host
// namespaces, each with one interface (eth0, 192.0.2.<i+1>/24, a
// documentation range) joined by veth pairs to a bridge in a switch
// namespace of its own.  Nothing is added to the test's own namespace.  A
// host is cut off and let back with an nftables table inside it.  Needs
// root (Available says why not).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;
#include <string>
#include <vector>

#include "support/testutil.h"

namespace sarn_test {

class NetnsHosts {
 public:
  NetnsHosts() : m_strPrefix("sarn" + std::to_string(getpid() % 100000) + "-") {}
  ~NetnsHosts() { Remove(); }
  NetnsHosts(const NetnsHosts&) = delete;
  NetnsHosts& operator=(const NetnsHosts&) = delete;

  // Empty when namespaces can be made here, else the reason.
  static std::string Unavailable() {
    if (geteuid() != 0) return "needs root (network namespaces, nftables)";
    if (std::system("command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0)
      return "needs ip (iproute2) and nft (nftables)";
    return "";
  }

  // Makes hosts namespaces; false (with what failed in Why) otherwise.
  bool Create(std::size_t hosts) {
    m_ulHosts = hosts;
    m_bCreated = true;
    const std::string sw = Name("sw");
    if (!Run("ip netns add " + sw) || !Run("ip -n " + sw + " link add br0 type bridge") ||
        !Run("ip -n " + sw + " link set br0 up"))
      return false;
    for (std::size_t i = 0; i < hosts; ++i) {
      const std::string h = Host(i);
      const std::string port = "p" + std::to_string(i);
      if (!Run("ip netns add " + h) ||
          !Run("ip -n " + h + " link add eth0 type veth peer name " + port + " netns " + sw) ||
          !Run("ip -n " + h + " link set lo up") ||
          !Run("ip -n " + h + " addr add " + Ip(i) + "/24 dev eth0") ||
          !Run("ip -n " + h + " link set eth0 up") ||
          !Run("ip -n " + sw + " link set " + port + " master br0") ||
          !Run("ip -n " + sw + " link set " + port + " up"))
        return false;
    }
    return true;
  }

  std::string Host(std::size_t i) const { return Name("h" + std::to_string(i)); }
  static std::string Ip(std::size_t i) { return "192.0.2." + std::to_string(i + 1); }
  const std::string& Why() const { return m_strWhy; }

  // Starts a program in host i with its output in logPath and env
  // ("NAME=value") added to its environment; its pid.  Everything the child
  // needs is made before the fork: the child only enters the namespace,
  // moves its descriptors and executes (a lock another thread held at the
  // fork cannot stop it).
  pid_t Exec(std::size_t i, std::vector<std::string> args, const std::string& logPath,
             std::vector<std::string> env = {}) {
    const std::string path = FindProgram(args.at(0));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.push_back(*e);
    for (std::string& e : env) envText.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const int ns = open(("/var/run/netns/" + Host(i)).c_str(), O_RDONLY | O_CLOEXEC);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (ns < 0 || log < 0) {
      if (ns >= 0) close(ns);
      if (log >= 0) close(log);
      m_strWhy += "cannot open the namespace or " + logPath + "\n";
      return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
      if (setns(ns, CLONE_NEWNET) != 0) _exit(125);
      dup2(log, 1);
      dup2(log, 2);
      closefrom(3);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(ns);
    close(log);
    if (pid > 0) m_vecPids.push_back(pid);
    return pid;
  }

  // kill -9 of a process started here.
  void Kill(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (pid_t& p : m_vecPids)
      if (p == pid) p = -1;
  }

  // Cuts host i off the network (everything but its loopback), or lets it
  // back.
  bool Cut(std::size_t i, bool cut) {
    const std::string in = "ip netns exec " + Host(i) + " nft ";
    if (!cut) return Run(in + "delete table inet sarn_cut");
    return Run(in + "add table inet sarn_cut") &&
           Run(in + "'add chain inet sarn_cut in { type filter hook input priority 0; policy drop; }'") &&
           Run(in + "'add chain inet sarn_cut out { type filter hook output priority 0; policy drop; }'") &&
           Run(in + "add rule inet sarn_cut in iif lo accept") &&
           Run(in + "add rule inet sarn_cut out oif lo accept");
  }

  // Ends every process started here and removes every namespace (also
  // after a failed test).
  void Remove() {
    for (pid_t p : m_vecPids)
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    m_vecPids.clear();
    if (!m_bCreated) return;
    for (std::size_t i = 0; i < m_ulHosts; ++i) Run("ip netns del " + Host(i) + " 2>/dev/null", true);
    Run("ip netns del " + Name("sw") + " 2>/dev/null", true);
    m_bCreated = false;
  }

 private:
  std::string Name(const std::string& s) const { return m_strPrefix + s; }
  bool Run(const std::string& cmd, bool quiet = false) {
    if (std::system(cmd.c_str()) == 0) return true;
    if (!quiet) m_strWhy += "failed: " + cmd + "\n";
    return false;
  }

  std::string m_strPrefix;
  std::size_t m_ulHosts = 0;
  bool m_bCreated = false;
  std::string m_strWhy;
  std::vector<pid_t> m_vecPids;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_NETNS_HOSTS_H_
