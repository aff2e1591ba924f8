// sarnctl: looks into a running Sarn process from a shell.  It connects to
// the MDP like a process, registers, and asks one target process through
// the frames the runtime answers itself: its state, its counters, its
// dumps and its trace level.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sarnctl/sarnctl_config.h"
#include "sarnctl/sarnctl_format.h"
#include "sarnctl/sarnctl_link.h"
#include "sarnctl/sarnctl_query.h"
#include "baseutil/baseutil.h"

namespace {

// Returns the code it is given, so that main can report an error and leave in one statement.
int Fail(int code, const std::string& why) {
  std::fprintf(stderr, "sarnctl: %s\n", why.c_str());
  return code;
}

}  // namespace

// Runs one command in fixed stages: parse the options, set the log level, resolve addresses and
// TLS settings, open the link, then ask. The procs command is answered before a target is
// resolved, since it works without one. The other commands first turn PID and --handle into a
// target. Each stage returns its own exit code on failure, so later stages can rely on the earlier
// ones.
int main(int argc, char** argv) {
  CLI::App app{
      "sarnctl: look into a running Sarn process through the MDP.\n"
      "Exit codes: 0 done, 1 error, 2 usage or configuration (also several instances\n"
      "and no --handle), 3 MDP not reachable, 4 unknown process, 5 time-out,\n"
      "6 refused (not trusted for administration)."};
  app.set_help_all_flag("--help-all", "show the help of every command");
  // Exactly one command per run. The chain of parsed() tests below depends on it: what is neither
  // procs, status, counters nor dump must be trace.
  app.require_subcommand(1);
  // Lets the general options stand after the command as well, as in "sarnctl status 300 --timeout
  // 9".
  app.fallthrough();

  SarnCtlSettings settings;
  int timeout = 5;
  int selfId = 65534;
  // 0 stands for no handle given.
  int handle = 0;
  bool verbose = false;
  app.add_option("--mdp", settings.m_vecMdp,
                 "MDP address HOST[:PORT], or unix:PATH for sarn-mdpd's admin socket "
                 "(repeatable, tried in order); default MDPAddress and MDPTrustPort of "
                 "$SARN/etc/sarn.cfg");
  app.add_option("--config", settings.m_strConfig, "sarn.cfg to read instead of $SARN/etc/sarn.cfg");
  bool tlsOn = false, tlsOff = false;
  CLI::Option* tlsFlag = app.add_flag(
      "--tls", tlsOn, "connect with TLS, settings from option.xml; default MDPTls of sarn.cfg");
  // Giving both switches is a usage error, so tlsOn and tlsOff are never both true after parsing.
  app.add_flag("--no-tls", tlsOff, "connect in the clear, whatever MDPTls of sarn.cfg says")
      ->excludes(tlsFlag);
  app.add_option("--tls-dir", settings.m_strTlsDir,
                 "folder of option.xml; default SarnSslCfgPath of sarn.cfg, else $SARN/etc/ssl");
  app.add_option("--timeout", timeout, "seconds to wait for the MDP and for each answer")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--self-id", selfId, "process id sarnctl registers with")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--handle", handle, "process handle of the instance to ask; needed when the process has several")
      ->check(CLI::Range(0, 65535));
  app.add_flag("-v,--verbose", verbose, "show the log lines of the socket library");

  // Shared by all the commands, which is harmless as only one runs. The range checks refuse a
  // typed 0, so 0 after parsing means that procs was called without a PID.
  int pid = 0;
  // Holds pid by reference because the parser writes to it later, during parse; pid must outlive
  // app's parsing.
  auto addPid = [&pid](CLI::App* cmd) {
    cmd->add_option("PID", pid, "process id of the target process")
        ->required()
        ->check(CLI::Range(1, 65535));
  };
  CLI::App* status = app.add_subcommand("status", "is the process alive (server state query)");
  addPid(status);
  CLI::App* counters = app.add_subcommand("counters", "the process's traffic and application counters");
  addPid(counters);
  bool reset = false;
  std::string format = "table";
  counters->add_flag("--reset", reset, "set each counter to 0 as it is read");
  counters->add_option("--format", format, "table, or prometheus (text exposition format)")
      ->check(CLI::IsMember({"table", "prometheus"}))
      ->capture_default_str();
  CLI::App* dump = app.add_subcommand("dump", "make the process write a dump to its log");
  addPid(dump);
  std::string what;
  dump->add_option("WHAT", what, "info, arrivals, globals or all")
      ->required()
      ->check(CLI::IsMember({"info", "arrivals", "globals", "all"}));
  CLI::App* trace = app.add_subcommand("trace", "set the process's runtime trace level");
  addPid(trace);
  int level = 0;
  trace->add_option("LEVEL", level, "0 off, 1, 2 or 3")->required()->check(CLI::Range(0, 3));
  CLI::App* procs = app.add_subcommand(
      "procs", "the MDP's connection list; with PID the instances of that process");
  // Not required here, unlike in addPid: without it the whole connection list is shown.
  procs->add_option("PID", pid, "process id")->check(CLI::Range(1, 65535));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError. The exit call prints the help or the error
    // message and returns 0 for help, so that stays a success; the library's other codes all
    // become the usage code.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : SARNCTL_USAGE;
  }

  // Without -v the socket library's log lines (which go to standard output
  // before any log is set up) stay out of the command's output, so that what
  // sarnctl prints (a Prometheus file, say) holds nothing else.  A level
  // below SARN_LOG_ERROR enables none.
  SarnDebugMgr::Instance()->SetDefLogLevel(verbose ? SARN_LOG_DEBUG : SARN_LOG_OFF);
  if (!verbose) SarnDebugMgr::Instance()->SetLogLevel(SARN_LOG_ERROR - 1);

  // Without either switch the choice is left to MDPTls, which SarnCtlResolve reads from sarn.cfg.
  settings.m_iTls = tlsOn ? SARNCTL_TLS_ON : tlsOff ? SARNCTL_TLS_OFF : SARNCTL_TLS_CFG;
  std::vector<SarnCtlAddress> addrs;
  SARN_SSL_Option tls;
  std::string err;
  // Done before any connection is tried, so a wrong setting is reported as a configuration error
  // and not as an MDP out of reach.
  if (!SarnCtlResolve(settings, &addrs, &tls, &err)) return Fail(SARNCTL_USAGE, err);

  SarnCtlLink link;
  // The cast loses nothing, as the option check holds selfId to 1..65535. The same holds for pid
  // and handle further down.
  if (link.Open(addrs, tls, static_cast<unsigned short>(selfId), timeout, &err) != 0)
    return Fail(SARNCTL_NO_MDP, "MDP not reachable:\n" + err);
  // The session works through a pointer to link, so link is declared first and outlives it.
  SarnCtlSession session(&link, timeout);

  if (procs->parsed()) {
    if (pid == 0) {
      std::vector<std::pair<unsigned int, std::string>> conns;
      int rc = session.ConnInfo(&conns, &err);
      if (rc != SARNCTL_OK) return Fail(rc, err);
      std::cout << "MDP " << link.Peer() << "\n" << SarnCtlConnTable(conns);
      return SARNCTL_OK;
    }
    std::map<std::string, std::vector<unsigned short>> groups;
    int rc = session.ProcHandles(static_cast<unsigned short>(pid), &groups, &err);
    if (rc != SARNCTL_OK) return Fail(rc, err);
    // The query itself succeeded here; an empty answer means that no instance is registered, which
    // has an exit code of its own.
    if (groups.empty())
      return Fail(SARNCTL_UNKNOWN_PROC,
                  "process " + std::to_string(pid) + " is not registered with the MDP");
    std::cout << SarnCtlInstanceTable(static_cast<unsigned short>(pid), groups);
    return SARNCTL_OK;
  }

  SarnCtlTarget target;
  // Must come before the requests below, which are addressed to the target it fills in. Its return
  // code is passed on as the exit code, so a failure here keeps its own meaning.
  int rc = session.Resolve(static_cast<unsigned short>(pid), static_cast<unsigned short>(handle),
                           &target, &err);
  if (rc != SARNCTL_OK) return Fail(rc, err);
  const std::string who = "process " + std::to_string(target.m_usProcID) + " handle " +
                          std::to_string(target.m_usHandle);

  if (status->parsed()) {
    long micros = 0;
    rc = session.Status(target, &micros, &err);
    if (rc != SARNCTL_OK) return Fail(rc, err);
    // Microseconds are shown as milliseconds with three decimals: 1234 prints as 1.234 ms.
    // Dividing by 1000.0 keeps the fraction that integer division would drop.
    std::printf("%s (%s) is alive, answered in %.3f ms\n", who.c_str(),
                target.m_strAddress.c_str(), micros / 1000.0);
    return SARNCTL_OK;
  }
  if (counters->parsed()) {
    std::vector<unsigned int> values;
    rc = session.Counters(target, reset, &values, &err);
    if (rc != SARNCTL_OK) return Fail(rc, err);
    // Only the layout differs between the two formats; the values come from the same single query,
    // so a --reset run reads the counters once.
    std::cout << (format == "prometheus" ? SarnCtlCounterPrometheus(target, values)
                                         : SarnCtlCounterTable(target, values));
    return SARNCTL_OK;
  }
  // Dump and trace differ only in the codes they send: dump may fill in several for its WHAT,
  // trace adds a single one for its level. Both then go out through the same session call.
  std::vector<unsigned int> codes;
  if (dump->parsed()) {
    SarnCtlDumpCodes(what, &codes);
  } else {
    unsigned int code = 0;
    SarnCtlTraceCode(level, &code);
    codes.push_back(code);
  }
  rc = session.Dump(target, codes, &err);
  if (rc != SARNCTL_OK) return Fail(rc, err);
  // The answer confirms only that the request was taken. The dump text itself is not fetched, so
  // the message points to the process's log.
  if (dump->parsed())
    std::printf("%s took the %s dump request; the dump is in its log\n", who.c_str(), what.c_str());
  else
    std::printf("%s took the request for trace level %d\n", who.c_str(), level);
  return SARNCTL_OK;
}
