// The logging manager: one rotating log file per sub-module, written through
// spdlog, and the plain output functions built on it.

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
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
    case SARN_LOG_TRACE: return spdlog::level::trace;
    default: return spdlog::level::debug;
  }
}

// Lines at this level and above reach the file at once; the rest wait for
// the flusher (at most kFlushInterval), Flush or Destroy.
const spdlog::level::level_enum kFlushOnLevel = spdlog::level::warn;
const std::chrono::seconds kFlushInterval(1);

// The names LogLevel accepts (any case), by level.
struct LevelName {
  const char* name;
  SarnLogLevel level;
};
const LevelName kLevelNames[] = {
    {"error", SARN_LOG_ERROR}, {"warn", SARN_LOG_WARNING}, {"info", SARN_LOG_INFO},
    {"debug", SARN_LOG_DEBUG}, {"trace", SARN_LOG_TRACE},
};

bool ParseLevelName(const std::string& text, SarnLogLevel* level) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const LevelName& entry : kLevelNames) {
    if (lower == entry.name) {
      *level = entry.level;
      return true;
    }
  }
  return false;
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
    SarnCfgWarnKey(file.c_str(), key,
                   "SarnDebugMgr::Init, " + std::string(key) + "=" + std::to_string(value) +
                       " out of range [" + std::to_string(minValue) + ", " +
                       std::to_string(maxValue) + "], use " + std::to_string(defValue));
    return defValue;
  }
  return value;
}

// LogLevel of file; SARN_LOG_INFO when absent or not a level name (reported).
SarnLogLevel ReadLogLevel(const std::string& file) {
  SarnLogLevel level = SARN_LOG_INFO;
  const SarnCfgLine* entry = SarnCfgRead(file.c_str())->Find("LogLevel");
  if (entry != nullptr && !ParseLevelName(entry->strValue, &level))
    SarnCfgWarning(file, entry->iLine, entry->strKey, entry->strValue,
                   "not a log level (trace, debug, info, warn, error), using info");
  return level;
}

// LogDir of file made absolute against $SARN; "" when absent or empty.
std::string ReadLogDir(const std::string& file) {
  const SarnCfgLine* entry = SarnCfgRead(file.c_str())->Find("LogDir");
  if (entry == nullptr || entry->strValue.empty()) return std::string();
  if (entry->strValue[0] == '/') return entry->strValue;
  std::string root = SarnGetRootPath();
  return root.empty() ? entry->strValue : root + "/" + entry->strValue;
}

}  // namespace

struct SarnDebugMgr::Impl {
  // Guards the fields below; readers (Trace) share it, Init and Destroy own it.
  std::shared_mutex m_mutex;
  std::atomic<bool> m_bInit{false};
  std::atomic<SarnLogLevel> m_iDefLevel{SARN_LOG_DEBUG};
  std::atomic<SarnLogLevel> m_iLogLevel{SARN_LOG_INFO};
  std::string m_strDefSubModule;
  std::string m_strLogDir;
  std::string m_strLegend;
  bool m_bLogToFile = true;
  bool m_bPrint = false;
  size_t m_ulFileSize = kDefaultLogFileSize;
  size_t m_ulFileCount = kDefaultLogFileCount;
  std::map<std::string, std::shared_ptr<spdlog::logger>> m_mapLoggers;
  std::shared_ptr<spdlog::logger> m_pStdout;

  // The flusher thread: runs from Init to Destroy, flushing every logger
  // once per kFlushInterval.  Its fields are guarded by m_flushMutex.
  std::mutex m_flushMutex;
  std::condition_variable m_flushCv;
  bool m_bStopFlusher = false;
  std::thread m_thFlusher;
  // Set by LockForFork when it took the locks (the log was open).
  bool m_bForkLocked = false;
  void StartFlusher();
  void StopFlusher();
  void Flush();
  // Writes the configuration warnings about cfgFile given before Init.
  void WritePendingWarnings(const std::string& cfgFile);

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
  logger->flush_on(kFlushOnLevel);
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
  m_iLogLevel.store(SARN_LOG_INFO);
  m_strDefSubModule.clear();
  m_strLogDir.clear();
  m_strLegend.clear();
  m_bLogToFile = true;
  m_bPrint = false;
  m_ulFileSize = kDefaultLogFileSize;
  m_ulFileCount = kDefaultLogFileCount;
}

namespace {

// fork() from a process whose log is open: the manager's locks are taken
// around it so that the child finds them free, and the child, which has no
// flusher thread, forgets the parent's (its buffered lines reach the file
// at warnings, Flush and Destroy).
void BeforeFork() { SarnDebugMgr::Instance()->LockForFork(); }
void AfterForkInParent() { SarnDebugMgr::Instance()->UnlockAfterFork(false); }
void AfterForkInChild() { SarnDebugMgr::Instance()->UnlockAfterFork(true); }

}  // namespace

void SarnDebugMgr::LockForFork() {
  // Only an open log has a flusher and lines in flight worth the wait.
  m_pImpl->m_bForkLocked = m_pImpl->m_bInit.load();
  if (!m_pImpl->m_bForkLocked) return;
  m_pImpl->m_flushMutex.lock();
  m_pImpl->m_mutex.lock();
}

void SarnDebugMgr::UnlockAfterFork(bool child) {
  if (!m_pImpl->m_bForkLocked) return;
  m_pImpl->m_bForkLocked = false;
  if (!child) {
    m_pImpl->m_mutex.unlock();
    m_pImpl->m_flushMutex.unlock();
    return;
  }
  // The child has one thread: the locks, held by the parent's thread
  // identity, are made anew, and so is the condition the flusher waited on.
  // The flusher is not in this process: its handle is left behind, never
  // joined (joining would wait forever, dropping it would terminate).
  if (m_pImpl->m_thFlusher.joinable()) new std::thread(std::move(m_pImpl->m_thFlusher));
  new (&m_pImpl->m_mutex) std::shared_mutex;
  new (&m_pImpl->m_flushMutex) std::mutex;
  new (&m_pImpl->m_flushCv) std::condition_variable;
}

SarnDebugMgr::SarnDebugMgr() : m_pImpl(new Impl) {
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

SarnDebugMgr::~SarnDebugMgr() { delete m_pImpl; }

SarnDebugMgr* SarnDebugMgr::Instance() {
  // Never deleted: threads that still write during shutdown find a valid,
  // uninitialised manager and fall back to standard output.
  static SarnDebugMgr* const s_pInstance = new SarnDebugMgr;
  return s_pInstance;
}

void SarnDebugMgr::Impl::StartFlusher() {
  std::lock_guard<std::mutex> lock(m_flushMutex);
  if (m_thFlusher.joinable()) return;
  m_bStopFlusher = false;
  m_thFlusher = std::thread([this] {
    std::unique_lock<std::mutex> wait(m_flushMutex);
    while (!m_flushCv.wait_for(wait, kFlushInterval, [this] { return m_bStopFlusher; })) {
      wait.unlock();
      Flush();
      wait.lock();
    }
  });
}

void SarnDebugMgr::Impl::StopFlusher() {
  std::thread flusher;
  {
    std::lock_guard<std::mutex> lock(m_flushMutex);
    m_bStopFlusher = true;
    flusher.swap(m_thFlusher);
  }
  m_flushCv.notify_all();
  if (flusher.joinable()) flusher.join();
}

void SarnDebugMgr::Impl::Flush() {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  for (auto& entry : m_mapLoggers) entry.second->flush();
  if (m_pStdout) m_pStdout->flush();
}

void SarnDebugMgr::Destroy() {
  Impl* impl = Instance()->m_pImpl;
  // The flusher takes the shared lock: it stops before the manager is locked.
  impl->StopFlusher();
  std::unique_lock<std::shared_mutex> lock(impl->m_mutex);
  impl->Reset();
}

void SarnDebugMgr::Flush() { m_pImpl->Flush(); }

bool SarnDebugMgr::IsInit() const { return m_pImpl->m_bInit.load(); }

bool SarnDebugMgr::Init(const std::string& subModule, const std::string& logDir,
                        const std::string& cfgFile, const std::string& legend, bool logToFile,
                        bool printToStdout) {
  if (IsInit()) return true;
  // Read before locking: a malformed setting is reported through this manager.
  std::string cfg = cfgFile.empty() ? SarnGetDefaultCfgFile() : cfgFile;
  int fileSize = ReadSetting("LogFileSize", kDefaultLogFileSize, kMinLogFileSize, INT_MAX, cfg);
  int fileCount = ReadSetting("LogFileCount", kDefaultLogFileCount, 0, kMaxLogFileCount, cfg);
  SarnLogLevel logLevel = ReadLogLevel(cfg);
  std::string dir = logDir.empty() ? ReadLogDir(cfg) : logDir;
  if (dir.empty()) dir = SarnGetDefaultLogPath();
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
  m_pImpl->m_pStdout->flush_on(kFlushOnLevel);
  m_pImpl->m_iLogLevel.store(logLevel);
  m_pImpl->m_bInit.store(true);
  lock.unlock();
  m_pImpl->StartFlusher();
  m_pImpl->WritePendingWarnings(cfg);
  return true;
}

bool SarnDebugMgr::Impl::Write(const std::string& subModule, SarnLogLevel level, const char* text,
                               bool useDefaults, bool print, bool log) {
  if (text == nullptr) text = "";
  if (useDefaults) {
    if (level < SARN_LOG_ERROR || level > m_iLogLevel.load(std::memory_order_relaxed)) return true;
  } else {
    SarnLogLevel defLevel = m_iDefLevel.load();
    if (level < SARN_LOG_ERROR || level > SARN_LOG_DEBUG || defLevel == SARN_LOG_OFF ||
        level > defLevel)
      return true;
  }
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

SarnLogLevel SarnDebugMgr::GetLogLevel() const {
  return m_pImpl->m_iLogLevel.load(std::memory_order_relaxed);
}

void SarnDebugMgr::SetLogLevel(SarnLogLevel level) { m_pImpl->m_iLogLevel.store(level); }

bool SarnLogEnabled(SarnLogLevel level) {
  return level >= SARN_LOG_ERROR && level <= SarnDebugMgr::Instance()->GetLogLevel();
}

void SarnOutputLevelString(SarnLogLevel level, const char* text) {
  SarnDebugMgr::Instance()->TraceDefault(level, text);
}

namespace {

void OutputLevelFrmtV(SarnLogLevel level, const char* fmt, va_list ap) {
  char buf[1024];
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof(buf)) {
    va_end(again);
    SarnOutputLevelString(level, buf);
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  SarnOutputLevelString(level, big.data());
}

}  // namespace

void SarnOutputLevelFrmt(SarnLogLevel level, const char* fmt, ...) {
  if (fmt == nullptr || !SarnLogEnabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  OutputLevelFrmtV(level, fmt, ap);
  va_end(ap);
}

void SarnOutputLevelFrmtV(SarnLogLevel level, const char* fmt, va_list ap) {
  if (fmt == nullptr || !SarnLogEnabled(level)) return;
  OutputLevelFrmtV(level, fmt, ap);
}

void SarnOutputString_i(const char* text) { SarnOutputLevelString(SARN_LOG_INFO, text); }

void SarnOutputFrmtString(const char* fmt, ...) {
  if (fmt == nullptr || !SarnLogEnabled(SARN_LOG_INFO)) return;
  va_list ap;
  va_start(ap, fmt);
  OutputLevelFrmtV(SARN_LOG_INFO, fmt, ap);
  va_end(ap);
}

namespace {

// Configuration warnings given before the log was open, with their file:
// Init writes those of the file it reads into the new log.
struct PendingWarning {
  std::string file;
  std::string text;
};
const size_t kMaxPendingWarnings = 200;
std::mutex g_pendingMutex;
std::vector<PendingWarning> g_vecPending;

}  // namespace

void SarnCfgWarning(const std::string& file, int line, const std::string& key,
                    const std::string& value, const std::string& problem) {
  std::string text = "Configuration warning: " + file;
  if (line > 0) text += ":" + std::to_string(line);
  text += ": ";
  if (!key.empty()) text += key + " = \"" + value + "\": ";
  text += problem;
  flockfile(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  funlockfile(stderr);
  {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    if (!SarnDebugMgr::Instance()->IsInit()) {
      if (g_vecPending.size() < kMaxPendingWarnings) g_vecPending.push_back({file, text});
      return;
    }
  }
  SarnOutputLevelString(SARN_LOG_ERROR, text.c_str());
}

void SarnDebugMgr::Impl::WritePendingWarnings(const std::string& cfgFile) {
  std::vector<PendingWarning> pending;
  {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    pending.swap(g_vecPending);
  }
  for (const PendingWarning& warning : pending)
    if (warning.file == cfgFile)
      Write(std::string(), SARN_LOG_ERROR, warning.text.c_str(), true, false, false);
}
