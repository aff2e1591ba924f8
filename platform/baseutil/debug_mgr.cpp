// The logging manager: one rotating log file per sub-module, written through
// spdlog, and the plain output functions built on it.

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "baseutil/baseutil.h"

namespace {

const char* const kLinePattern = "%Y-%m-%d %H:%M:%S.%e [%t] [%l] %v";
const int kDefaultLogFileSize = 10 * 1024 * 1024;
const int kMinLogFileSize = 1024;
const int kDefaultLogFileCount = 5;
const int kMaxLogFileCount = 1000;

spdlog::level::level_enum ToSpdLevel(SarnLogLevel level) {
  switch (level) {
    case SARN_LOG_ERROR: return spdlog::level::err;
    case SARN_LOG_WARNING: return spdlog::level::warn;
    case SARN_LOG_INFO: return spdlog::level::info;
    default: return spdlog::level::debug;
  }
}

// The text without its trailing line ends (the logger ends every line).
spdlog::string_view_t LineText(const char* text) {
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  return spdlog::string_view_t(text, len);
}

void WriteToStdout(const char* text) {
  spdlog::string_view_t line = LineText(text);
  // One line at a time: text and newline are not split by another thread's line.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

// Creates dir and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A sub-module name used as a file name: path separators become '_'.
std::string FileNameOf(const std::string& subModule) {
  std::string name = subModule;
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

// Reads an optional integer setting in [minValue, maxValue]; others are
// logged and leave the default.
int ReadSetting(const char* key, int defValue, int minValue, int maxValue, const std::string& file) {
  int value = 0;
  if (!SarnGetCfgInt(key, value, file.c_str())) return defValue;
  if (value < minValue || value > maxValue) {
    SarnOutputFrmtString("SarnDebugMgr::Init, %s=%d out of range [%d, %d], use %d\n", key, value,
                         minValue, maxValue, defValue);
    return defValue;
  }
  return value;
}

}  // namespace

struct SarnDebugMgr::Impl {
  // Guards the fields below; readers (Trace) share it, Init and Destroy own it.
  std::shared_mutex m_mutex;
  std::atomic<bool> m_bInit{false};
  std::atomic<SarnLogLevel> m_iDefLevel{SARN_LOG_DEBUG};
  std::string m_strDefSubModule;
  std::string m_strLogDir;
  std::string m_strLegend;
  bool m_bLogToFile = true;
  bool m_bPrint = false;
  size_t m_ulFileSize = kDefaultLogFileSize;
  size_t m_ulFileCount = kDefaultLogFileCount;
  std::map<std::string, std::shared_ptr<spdlog::logger>> m_mapLoggers;
  std::shared_ptr<spdlog::logger> m_pStdout;

  // The logger of subModule, created on first use; null when its file
  // cannot be opened.  Called with m_mutex held exclusively.
  std::shared_ptr<spdlog::logger> CreateLogger(const std::string& subModule);
  std::shared_ptr<spdlog::logger> FindLogger(const std::string& subModule);
  // Writes one line under a single shared lock; with useDefaults, print and
  // log are the manager's own switches.
  bool Write(const std::string& subModule, SarnLogLevel level, const char* text, bool useDefaults,
             bool print, bool log);
  void Reset();
};

std::shared_ptr<spdlog::logger> SarnDebugMgr::Impl::CreateLogger(const std::string& subModule) {
  auto it = m_mapLoggers.find(subModule);
  if (it != m_mapLoggers.end()) return it->second;
  std::string path = m_strLogDir + "/" + FileNameOf(subModule) + ".log";
  spdlog::file_event_handlers handlers;
  std::string legend = m_strLegend;
  // Every file that starts empty (new, or emptied by rotation) begins with the legend.
  handlers.after_open = [legend](const spdlog::filename_t&, std::FILE* fp) {
    if (legend.empty() || std::fseek(fp, 0, SEEK_END) != 0 || std::ftell(fp) != 0) return;
    std::fwrite(legend.data(), 1, legend.size(), fp);
  };
  std::shared_ptr<spdlog::logger> logger;
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, m_ulFileSize,
                                                                       m_ulFileCount, false, handlers);
    logger = std::make_shared<spdlog::logger>(subModule, std::move(sink));
  } catch (const std::exception& e) {
    WriteToStdout(("SarnDebugMgr::Trace, can't open log file " + path + ": " + e.what()).c_str());
    return nullptr;
  }
  logger->set_pattern(kLinePattern, spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::trace);
  // Every line reaches the file at once, so nothing is lost when the process dies.
  logger->flush_on(spdlog::level::trace);
  m_mapLoggers.emplace(subModule, logger);
  return logger;
}

std::shared_ptr<spdlog::logger> SarnDebugMgr::Impl::FindLogger(const std::string& subModule) {
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (!m_bInit.load()) return nullptr;
    auto it = m_mapLoggers.find(subModule);
    if (it != m_mapLoggers.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  if (!m_bInit.load()) return nullptr;
  return CreateLogger(subModule);
}

void SarnDebugMgr::Impl::Reset() {
  for (auto& entry : m_mapLoggers) entry.second->flush();
  m_mapLoggers.clear();
  if (m_pStdout) m_pStdout->flush();
  m_pStdout.reset();
  m_bInit.store(false);
  m_iDefLevel.store(SARN_LOG_DEBUG);
  m_strDefSubModule.clear();
  m_strLogDir.clear();
  m_strLegend.clear();
  m_bLogToFile = true;
  m_bPrint = false;
  m_ulFileSize = kDefaultLogFileSize;
  m_ulFileCount = kDefaultLogFileCount;
}

SarnDebugMgr::SarnDebugMgr() : m_pImpl(new Impl) {}

SarnDebugMgr::~SarnDebugMgr() { delete m_pImpl; }

SarnDebugMgr* SarnDebugMgr::Instance() {
  // Never deleted: threads that still write during shutdown find a valid,
  // uninitialised manager and fall back to standard output.
  static SarnDebugMgr* const s_pInstance = new SarnDebugMgr;
  return s_pInstance;
}

void SarnDebugMgr::Destroy() {
  Impl* impl = Instance()->m_pImpl;
  std::unique_lock<std::shared_mutex> lock(impl->m_mutex);
  impl->Reset();
}

bool SarnDebugMgr::IsInit() const { return m_pImpl->m_bInit.load(); }

bool SarnDebugMgr::Init(const std::string& subModule, const std::string& logDir,
                        const std::string& cfgFile, const std::string& legend, bool logToFile,
                        bool printToStdout) {
  if (IsInit()) return true;
  // Read before locking: a malformed setting is reported through this manager.
  std::string cfg = cfgFile.empty() ? SarnGetDefaultCfgFile() : cfgFile;
  int fileSize = ReadSetting("LogFileSize", kDefaultLogFileSize, kMinLogFileSize, INT_MAX, cfg);
  int fileCount = ReadSetting("LogFileCount", kDefaultLogFileCount, 0, kMaxLogFileCount, cfg);
  std::string dir = logDir.empty() ? SarnGetDefaultLogPath() : logDir;
  if (!MakeDirs(dir)) {
    WriteToStdout(("SarnDebugMgr::Init, can't create log directory " + dir).c_str());
    return false;
  }
  std::unique_lock<std::shared_mutex> lock(m_pImpl->m_mutex);
  if (m_pImpl->m_bInit.load()) return true;
  m_pImpl->m_ulFileSize = static_cast<size_t>(fileSize);
  m_pImpl->m_ulFileCount = static_cast<size_t>(fileCount);
  m_pImpl->m_strDefSubModule = subModule;
  m_pImpl->m_strLogDir = dir;
  m_pImpl->m_strLegend = legend;
  m_pImpl->m_bLogToFile = logToFile;
  m_pImpl->m_bPrint = printToStdout;
  m_pImpl->m_pStdout =
      std::make_shared<spdlog::logger>("stdout", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  m_pImpl->m_pStdout->set_pattern(kLinePattern, spdlog::pattern_time_type::local);
  m_pImpl->m_pStdout->set_level(spdlog::level::trace);
  m_pImpl->m_pStdout->flush_on(spdlog::level::trace);
  m_pImpl->m_bInit.store(true);
  return true;
}

bool SarnDebugMgr::Impl::Write(const std::string& subModule, SarnLogLevel level, const char* text,
                               bool useDefaults, bool print, bool log) {
  if (text == nullptr) text = "";
  SarnLogLevel defLevel = m_iDefLevel.load();
  if (level < SARN_LOG_ERROR || level > SARN_LOG_DEBUG || defLevel == SARN_LOG_OFF || level > defLevel)
    return true;
  std::shared_ptr<spdlog::logger> stdoutLogger;
  std::shared_ptr<spdlog::logger> logger;
  std::string missing;  // a sub-module whose logger is still to be created
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (useDefaults) {
      print = m_bPrint;
      log = m_bLogToFile;
    }
    if (!print && !log) return true;
    if (!m_bInit.load()) {
      WriteToStdout(text);
      return true;
    }
    stdoutLogger = m_pStdout;
    if (log) {
      const std::string& name = subModule.empty() ? m_strDefSubModule : subModule;
      auto it = m_mapLoggers.find(name);
      if (it != m_mapLoggers.end())
        logger = it->second;
      else
        missing = name;
    }
  }
  if (log && !logger) logger = FindLogger(missing);
  spdlog::level::level_enum spdLevel = ToSpdLevel(level);
  bool ok = true;
  if (log) {
    if (logger)
      logger->log(spdLevel, LineText(text));
    else
      ok = false;
  }
  if (print && stdoutLogger) stdoutLogger->log(spdLevel, LineText(text));
  return ok;
}

bool SarnDebugMgr::Trace(const std::string& subModule, SarnLogLevel level, const char* text,
                         const AsnType*, bool print, bool log) {
  return m_pImpl->Write(subModule, level, text, false, print, log);
}

bool SarnDebugMgr::TraceDefault(SarnLogLevel level, const char* text) {
  return m_pImpl->Write(std::string(), level, text, true, false, false);
}

void SarnDebugMgr::SetDefLogLevel(SarnLogLevel level) { m_pImpl->m_iDefLevel.store(level); }

void SarnDebugMgr::SetDefSubModuleName(const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(m_pImpl->m_mutex);
  m_pImpl->m_strDefSubModule = name;
}

void SarnOutputString_i(const char* text) {
  SarnDebugMgr::Instance()->TraceDefault(SARN_LOG_INFO, text);
}

void SarnOutputFrmtString(const char* fmt, ...) {
  if (fmt == nullptr) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(buf)) {
    SarnOutputString_i(buf);
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  SarnOutputString_i(big.data());
}
