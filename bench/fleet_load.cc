// taviro_fleet_load: simulates a fleet of agents against one or more Coordinators.
//
// Every simulated subject first asks for its configuration with its roles, then asks
// again when the answer's Expires has passed (with If-Modified-Since, so an unchanged
// configuration costs a 304), and the fleet posts results with fresh IDs at a given total
// rate, each for a check of the posting subject. One thread drives every request through
// libcurl's multi interface. Latencies count from the moment a request was due, so a
// Coordinator that falls behind shows in them (and not only in fewer requests).
//
// The measured window starts after the warm-up, once every subject has had its first
// configuration (a fresh fleet registers one subject per first contact; that is timed
// and reported apart, as "first_contacts_s"), or at the latest two minutes after the
// warm-up.
//
// At the end it prints one JSON object: results stored per second, p50/p99 of posts and
// refreshes, errors, and the CPU time and peak memory of the processes named by --pid
// (and of their children, for a database server).
//
//   taviro_fleet_load --url http://127.0.0.1:13100[,http://127.0.0.1:13101]
//       --subjects 1000 --rate 5000 --seconds 20 [--warmup 5] [--roles fleet]
//       [--connections 64] [--pid 1234[,5678]] [--refresh-rate 0]
//
// --refresh-rate R replaces the posts by R refreshes a second (each a 304), to measure
// what one refresh costs the Coordinator.

#include <curl/curl.h>
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/json_codec.h"
#include "model/time_text.h"
#include "model/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace model = taviro::model;

struct Options {
  std::vector<std::string> urls;
  int subjects = 1000;
  double rate = 1000;
  double seconds = 20;
  double warmup = 5;
  std::string roles = "fleet";
  long connections = 64;
  std::vector<int> pids;
  double refresh_rate = 0;
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--url") {
      o->urls = Split(value);
    } else if (key == "--subjects") {
      o->subjects = std::atoi(value.c_str());
    } else if (key == "--rate") {
      o->rate = std::atof(value.c_str());
    } else if (key == "--seconds") {
      o->seconds = std::atof(value.c_str());
    } else if (key == "--warmup") {
      o->warmup = std::atof(value.c_str());
    } else if (key == "--roles") {
      o->roles = value;
    } else if (key == "--connections") {
      o->connections = std::atol(value.c_str());
    } else if (key == "--pid") {
      for (const std::string& pid : Split(value)) o->pids.push_back(std::atoi(pid.c_str()));
    } else if (key == "--refresh-rate") {
      o->refresh_rate = std::atof(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return false;
    }
  }
  return !o->urls.empty() && o->subjects > 0 && o->rate >= 0 && o->seconds > 0;
}

// CPU seconds (user + system) and peak resident memory of a process and its children.
struct Usage {
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
};

void AddProcess(int pid, Usage* usage) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                             std::istream_iterator<std::string>());
  if (f.size() < 13) return;
  // Fields 14 and 15 of stat (utime, stime) are 11 and 12 counting from the state.
  usage->cpu_seconds += (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) /
                        static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) usage->peak_rss_kib += std::atol(line.c_str() + 6);
  }
}

Usage MeasureTree(int root) {
  Usage usage;
  AddProcess(root, &usage);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return usage;
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == root) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == root) AddProcess(pid, &usage);
  }
  closedir(proc);
  return usage;
}

struct Subject {
  std::string name;
  std::string url;  // the Coordinator this subject talks to
  std::string id;
  std::vector<std::string> checks;
  std::string last_modified;
  Clock::time_point refresh_due = Clock::time_point::max();
  bool contacted = false;
  bool busy = false;  // a configuration request is in flight
};

enum class Kind { kFirstContact, kRefresh, kPost };

struct Request {
  Kind kind;
  int subject;
  Clock::time_point due;
  std::string body;
  std::string answer;
  std::string expires;
  std::string last_modified;
  curl_slist* headers = nullptr;
  CURL* easy = nullptr;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Request*>(user)->answer.append(data, size * n);
  return size * n;
}

size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  auto* request = static_cast<Request*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  auto take = [&](const char* name, std::string* into) {
    size_t length = std::char_traits<char>::length(name);
    if (line.size() > length && strncasecmp(line.c_str(), name, length) == 0) {
      *into = line.substr(length);
      while (!into->empty() && into->front() == ' ') into->erase(0, 1);
    }
  };
  take("Expires:", &request->expires);
  take("Last-Modified:", &request->last_modified);
  return size * n;
}

struct Latencies {
  std::vector<double> ms;
  double Percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    size_t k =
        std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(k), sorted.end());
    return sorted[k];
  }
};

class Fleet {
 public:
  explicit Fleet(const Options& options) : options_(options), random_(std::random_device{}()) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, options.connections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, options.connections);
    // Keeps every connection open between requests, as agents do: by default the cache
    // follows the number of requests under way and closes connections whenever it drops.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options.connections);
    for (int i = 0; i < options.subjects; ++i) {
      Subject s;
      s.name = "fleet-" + std::to_string(i);
      s.url = options.urls[static_cast<size_t>(i) % options.urls.size()];
      subjects_.push_back(std::move(s));
    }
  }
  ~Fleet() { curl_multi_cleanup(multi_); }

  int Run() {
    Clock::time_point start = Clock::now();
    Clock::time_point measure_from = start + ToDuration(options_.warmup);
    const Clock::time_point latest_measure_from = measure_from + std::chrono::minutes(2);
    // Set when the measured window starts.
    Clock::time_point end = Clock::time_point::max();
    double first_contacts_s = -1;
    // First contacts are spread over the first half of the warm-up.
    double contact_spread = options_.warmup / 2;
    int next_contact = 0;
    double work_rate = options_.refresh_rate > 0 ? options_.refresh_rate : options_.rate;
    Clock::time_point next_work = measure_from - ToDuration(options_.warmup / 2);
    int next_subject = 0;
    bool measuring = false;
    std::vector<Usage> usage_start;
    Clock::time_point next_progress = start + std::chrono::seconds(5);

    while (Clock::now() < end || in_flight_ > 0) {
      Clock::time_point now = Clock::now();
      if (first_contacts_s < 0 && contacted_ == options_.subjects) {
        first_contacts_s = std::chrono::duration<double>(now - start).count();
      }
      if (!measuring && now >= measure_from &&
          (contacted_ == options_.subjects || now >= latest_measure_from)) {
        measuring = true;
        end = now + ToDuration(options_.seconds);
        for (int pid : options_.pids) usage_start.push_back(MeasureTree(pid));
        ResetCounts();
        measuring_ = true;
      }
      if (now < end) {
        while (next_contact < options_.subjects &&
               start + ToDuration(contact_spread * next_contact / options_.subjects) <= now) {
          Send(Kind::kFirstContact, next_contact, now);
          ++next_contact;
        }
        while (!refresh_queue_.empty() && refresh_queue_.top().first <= now) {
          auto [due, i] = refresh_queue_.top();
          refresh_queue_.pop();
          Subject& s = subjects_[static_cast<size_t>(i)];
          if (options_.refresh_rate <= 0 && !s.busy && s.refresh_due == due) {
            Send(Kind::kRefresh, i, due);
          }
        }
        // Posts (or forced refreshes) at the fleet's rate, round robin over subjects
        // that know their checks.
        int guard = 0;
        // At most one request per connection waits: a Coordinator that falls behind makes
        // posts late (their latency counts from when they were due), never an endless queue.
        while (work_rate > 0 && next_work <= now && guard++ < 10000 &&
               in_flight_ < options_.connections) {
          int tried = 0;
          while (
              tried < options_.subjects &&
              (!subjects_[static_cast<size_t>(next_subject)].contacted ||
               (options_.refresh_rate > 0 && subjects_[static_cast<size_t>(next_subject)].busy))) {
            next_subject = (next_subject + 1) % options_.subjects;
            ++tried;
          }
          if (tried == options_.subjects) break;
          Send(options_.refresh_rate > 0 ? Kind::kRefresh : Kind::kPost, next_subject, next_work);
          next_subject = (next_subject + 1) % options_.subjects;
          next_work += ToDuration(1.0 / work_rate);
        }
        if (next_work < now - std::chrono::seconds(1))
          next_work = now;  // never catch up in a burst
      }
      if (now >= next_progress) {
        std::fprintf(stderr, "fleet: %.0f s, %d requests in flight, %ld results stored\n",
                     std::chrono::duration<double>(now - start).count(), in_flight_, stored_);
        next_progress += std::chrono::seconds(5);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      Collect();
      curl_multi_poll(multi_, nullptr, 0, 1, nullptr);
      if (measuring && now > end + std::chrono::seconds(30))
        break;  // a Coordinator that stopped answering
    }
    double window = options_.seconds;
    nlohmann::json report;
    report["subjects"] = options_.subjects;
    report["coordinators"] = options_.urls.size();
    report["offered_per_s"] = work_rate;
    report["subjects_contacted"] = contacted_;
    report["first_contacts_s"] = first_contacts_s;
    report["seconds"] = window;
    report["results_stored"] = stored_;
    report["results_stored_per_s"] = stored_ / window;
    report["results_already_stored"] = already_;
    report["post_p50_ms"] = posts_.Percentile(0.50);
    report["post_p99_ms"] = posts_.Percentile(0.99);
    report["refreshes"] = refreshes_.ms.size();
    report["refreshes_304"] = not_modified_;
    report["refresh_p50_ms"] = refreshes_.Percentile(0.50);
    report["refresh_p99_ms"] = refreshes_.Percentile(0.99);
    report["errors"] = errors_;
    nlohmann::json processes = nlohmann::json::array();
    for (size_t i = 0; i < options_.pids.size() && i < usage_start.size(); ++i) {
      Usage now = MeasureTree(options_.pids[i]);
      double cpu = now.cpu_seconds - usage_start[i].cpu_seconds;
      processes.push_back({{"pid", options_.pids[i]},
                           {"cpu_percent_of_one_core", 100.0 * cpu / window},
                           {"cpu_seconds", cpu},
                           {"peak_rss_mib", static_cast<double>(now.peak_rss_kib) / 1024.0}});
    }
    report["processes"] = processes;
    std::printf("%s\n", report.dump().c_str());
    return 0;
  }

 private:
  static Clock::duration ToDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  void ResetCounts() {
    stored_ = already_ = not_modified_ = 0;
    posts_.ms.clear();
    refreshes_.ms.clear();
    errors_ = nlohmann::json::object();
  }

  CURL* TakeEasy() {
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      curl_easy_reset(easy);
      return easy;
    }
    return curl_easy_init();
  }

  void Send(Kind kind, int index, Clock::time_point due) {
    Subject& subject = subjects_[static_cast<size_t>(index)];
    auto* request = new Request{kind, index, due, {}, {}, {}, {}, nullptr, TakeEasy()};
    std::string url;
    if (kind == Kind::kPost) {
      model::CheckResult result;
      model::ParseUuid(subject.id, &result.subject_check.subject_id);
      std::uniform_int_distribution<size_t> pick(0, subject.checks.size() - 1);
      model::ParseUuid(subject.checks[pick(random_)], &result.subject_check.check_id);
      result.id = model::NewTimeUuid();
      result.time = model::Time::Now().InUtc();
      std::uniform_int_distribution<int> status(0, 99);
      int roll = status(random_);
      result.status = roll < 90   ? model::CheckStatus::kOk
                      : roll < 97 ? model::CheckStatus::kWarning
                                  : model::CheckStatus::kCritical;
      model::EncodeJson(result, &request->body);
      url = subject.url + "/checkresults";
      request->headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(request->easy, CURLOPT_POSTFIELDS, request->body.c_str());
      curl_easy_setopt(request->easy, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(request->body.size()));
    } else {
      url = subject.url + "/configuration/" + subject.name;
      if (kind == Kind::kFirstContact) url += "?roles=" + options_.roles;
      if (kind == Kind::kRefresh) {
        request->headers =
            curl_slist_append(nullptr, ("If-Modified-Since: " + subject.last_modified).c_str());
      }
      subject.busy = true;
    }
    curl_easy_setopt(request->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(request->easy, CURLOPT_HTTPHEADER, request->headers);
    curl_easy_setopt(request->easy, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(request->easy, CURLOPT_WRITEDATA, request);
    curl_easy_setopt(request->easy, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(request->easy, CURLOPT_HEADERDATA, request);
    curl_easy_setopt(request->easy, CURLOPT_PRIVATE, request);
    curl_easy_setopt(request->easy, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(request->easy, CURLOPT_NOSIGNAL, 1L);
    curl_multi_add_handle(multi_, request->easy);
    ++in_flight_;
  }

  void Error(const std::string& what) {
    if (!measuring_) return;
    errors_[what] = errors_.value(what, 0) + 1;
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      Request* request = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - request->due).count();
      Finish(*request, message->data.result, code, ms);
      curl_multi_remove_handle(multi_, easy);
      curl_slist_free_all(request->headers);
      idle_.push_back(easy);
      delete request;
      --in_flight_;
    }
  }

  void Finish(const Request& request, CURLcode result, long code, double ms) {
    Subject& subject = subjects_[static_cast<size_t>(request.subject)];
    if (request.kind != Kind::kPost) subject.busy = false;
    if (result != CURLE_OK) {
      Error(std::string("transport: ") + curl_easy_strerror(result));
      return;
    }
    if (request.kind == Kind::kPost) {
      if (code == 201 || code == 200) {
        if (measuring_) {
          (code == 201 ? stored_ : already_)++;
          posts_.ms.push_back(ms);
        }
      } else {
        Error("post HTTP " + std::to_string(code));
      }
      return;
    }
    if (code == 200) {
      model::AgentConfig config;
      if (!model::DecodeJson(request.answer, &config).ok() || config.checks.empty()) {
        Error("configuration without checks");
        return;
      }
      subject.id = config.id.String();
      subject.checks.clear();
      for (const model::Check& check : config.checks) subject.checks.push_back(check.id.String());
      if (!subject.contacted) ++contacted_;
      subject.contacted = true;
    } else if (code != 304) {
      Error("configuration HTTP " + std::to_string(code));
      return;
    }
    if (!request.last_modified.empty()) subject.last_modified = request.last_modified;
    if (request.kind == Kind::kRefresh && measuring_) {
      refreshes_.ms.push_back(ms);
      if (code == 304) ++not_modified_;
    }
    // Expires is a wall-clock date: its distance from now becomes a monotonic deadline.
    model::Time expires;
    if (model::ParseHttpDate(request.expires, &expires).ok()) {
      int64_t wait_ns = expires.NanosSince(model::Time::Now());
      subject.refresh_due = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(wait_ns, 0));
    } else {
      subject.refresh_due = Clock::now() + std::chrono::seconds(60);
    }
    refresh_queue_.emplace(subject.refresh_due, request.subject);
  }

  const Options options_;
  std::mt19937_64 random_;
  CURLM* multi_;
  std::vector<Subject> subjects_;
  std::vector<CURL*> idle_;
  // (due, subject), earliest first; an entry whose due no longer matches is stale.
  std::priority_queue<std::pair<Clock::time_point, int>,
                      std::vector<std::pair<Clock::time_point, int>>, std::greater<>>
      refresh_queue_;
  int in_flight_ = 0;
  int contacted_ = 0;  // subjects that have their configuration
  bool measuring_ = false;
  long stored_ = 0, already_ = 0, not_modified_ = 0;
  Latencies posts_, refreshes_;
  nlohmann::json errors_ = nlohmann::json::object();
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --url URL[,URL...] [--subjects N] [--rate PER_S] [--seconds S]\n"
                 "       [--warmup S] [--roles R] [--connections N] [--pid P[,P...]]\n"
                 "       [--refresh-rate PER_S]\n",
                 argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = Fleet(options).Run();
  curl_global_cleanup();
  return rc;
}
