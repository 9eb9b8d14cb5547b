/*
 * Turns a StatusSnapshot into either a self-contained HTML page or a JSON document. The HTML path
 * writes a header and summary line, a pager placed both above and below the list, then one section
 * per subject with a table row per check (badge, last result time, age flagged when late, a strip
 * of coloured buckets, last-hour count). Subjects are stably sorted by ProblemRank, so problems
 * come first while ties keep the snapshot's order. Every text from configuration or agents passes
 * through EscapeHtml. The embedded script re-fetches the same URL and swaps only the elements with
 * ids "status" and "meta", so both ids must stay in the markup.
 */
#include "tools/coordinator/status_page.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "model/duration_text.h"
#include "model/time_text.h"
#include "tools/coordinator/liveness.h"

namespace taviro::coordinator_server {
namespace {

// The class names styled here must match those the renderers emit: "s-" plus a status from
// StatusClass, "l-" plus a liveness name from RenderLiveness, and the "offline" class the script
// puts on body when a reload fails.
constexpr const char* kStyle = R"css(
:root{--ok:#23a55a;--warning:#e8a317;--critical:#dc3f3f;--failed:#8e5bd1;--none:#9aa3ad;
--empty:#e6e9ee;--bg:#f4f6f8;--card:#fff;--text:#1f2933;--muted:#6b7785;--line:#e3e7ec}
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;
background:var(--bg);color:var(--text)}
header{display:flex;align-items:baseline;gap:16px;padding:16px 28px;background:#1f2933;color:#fff}
header h1{font-size:18px;margin:0;font-weight:600}
header .meta{color:#aab4bf;font-size:12px}
body.offline header .meta::after{content:" \00b7  connection lost";color:#ffb4a8}
main{max-width:1240px;margin:0 auto;padding:20px 28px 40px}
.summary{display:flex;gap:8px;align-items:center;margin:0 0 16px;flex-wrap:wrap;color:var(--muted)}
.subject{background:var(--card);border:1px solid var(--line);border-radius:10px;margin:0 0 18px;
overflow:hidden;box-shadow:0 1px 2px rgba(16,24,40,.04)}
.subject-head{display:flex;flex-wrap:wrap;align-items:center;gap:10px;padding:12px 16px;
border-bottom:1px solid var(--line)}
.subject-head h2{font-size:16px;margin:0}
.chip{background:#eef1f5;border-radius:999px;padding:1px 8px;font-size:12px;color:#425466}
.mono{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:12px;color:var(--muted)}
.since{margin-left:auto;color:var(--muted);font-size:12px}
table{width:100%;border-collapse:collapse}
th{font-size:11px;text-transform:uppercase;letter-spacing:.04em;color:var(--muted);text-align:left;
font-weight:600;padding:7px 16px;background:#fafbfc}
td{padding:9px 16px;border-top:1px solid var(--line);vertical-align:middle;white-space:nowrap}
td.name{white-space:normal;font-weight:500}
.sub{color:var(--muted);font-size:12px;font-weight:400}
.num{text-align:right;font-variant-numeric:tabular-nums}
.badge{display:inline-block;min-width:68px;text-align:center;padding:2px 10px;border-radius:999px;
color:#fff;font-size:12px;font-weight:600}
.s-ok{background:var(--ok)}.s-warning{background:var(--warning)}.s-critical{background:var(--critical)}
.s-failed{background:var(--failed)}.s-none{background:var(--none)}
.strip{display:flex;gap:1px;height:18px}
.strip i{width:4px;border-radius:1px;background:var(--empty)}
.strip i.s-ok{background:var(--ok)}.strip i.s-warning{background:var(--warning)}
.strip i.s-critical{background:var(--critical)}.strip i.s-failed{background:var(--failed)}
.strip i.s-none{background:var(--none)}
.late{color:#c2410c;font-weight:600}
.live{display:inline-block;padding:2px 10px;border-radius:999px;color:#fff;font-size:12px;
font-weight:600}
.l-up{background:var(--ok)}.l-down{background:var(--critical)}.l-stale{background:var(--warning)}
.l-none{background:var(--none)}
.heard{color:var(--muted);font-size:12px}
.pager{display:flex;gap:16px;align-items:center;justify-content:center;margin:0 0 16px;
color:var(--muted)}
.empty{padding:40px;text-align:center;color:var(--muted);background:var(--card);
border:1px dashed #cdd3da;border-radius:10px}
)css";

// Reloads only <main> so the page does not flicker; the server renders (and escapes)
// everything, the script only swaps the new element in.
constexpr const char* kScript = R"js(
setInterval(async () => {
  try {
    const answer = await fetch(location.pathname + location.search, {cache: 'no-store'});
    if (!answer.ok) throw new Error(answer.status);
    const page = new DOMParser().parseFromString(await answer.text(), 'text/html');
    document.getElementById('status').replaceWith(page.getElementById('status'));
    document.getElementById('meta').replaceWith(page.getElementById('meta'));
    document.body.classList.remove('offline');
  } catch (e) {
    document.body.classList.add('offline');
  }
}, 3000);
)js";

// Any value other than the four named statuses, kNone included, falls back to "s-none", the grey
// badge.
const char* StatusClass(model::CheckStatus status) {
  switch (status) {
    case model::CheckStatus::kOk:
      return "s-ok";
    case model::CheckStatus::kWarning:
      return "s-warning";
    case model::CheckStatus::kCritical:
      return "s-critical";
    case model::CheckStatus::kFailed:
      return "s-failed";
    default:
      return "s-none";
  }
}

// "2024-05-01 12:00:03" in the Coordinator's local zone.
std::string LocalClock(int64_t unix_seconds, const char* format = "%Y-%m-%d %H:%M:%S") {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // localtime_r fails when the value does not fit a calendar time; the page then shows "?" instead
  // of an unset date.
  if (localtime_r(&t, &local) == nullptr) return "?";
  std::array<char, 64> text{};
  // strftime returns 0 when the text would not fit in 64 bytes, which yields an empty string; the
  // default format needs 19 characters.
  size_t n = strftime(text.data(), text.size(), format, &local);
  return std::string(text.data(), n);
}

// An empty string when formatting fails, so one bad time leaves its JSON field empty instead of
// failing the whole document.
std::string Rfc3339(const model::Time& t) {
  std::string text;
  return model::FormatRfc3339(t, &text).ok() ? text : std::string();
}

// Appends one table row. Without a latest result the status is kNone, the last time reads "never"
// and the age is an em dash.
void RenderCheck(const StatusSnapshot& snapshot, const CheckView& view, std::string* out) {
  const model::Check& check = view.check;
  model::CheckStatus status = view.latest ? view.latest->status : model::CheckStatus::kNone;
  std::string last = "never";
  std::string age = "&mdash;";
  if (view.latest) {
    // Ages count from the snapshot's now, not the wall clock. For example, now 1700000100 and a
    // result at 1700000000 give 100 s; with interval 10 that exceeds 3 * 10 + 10 = 40, so the age
    // "1m 40s" is marked late.
    int64_t seconds = snapshot.now.unix_seconds - view.latest->time.unix_seconds;
    last = LocalClock(view.latest->time.unix_seconds);
    // Late: no result for three intervals (and some slack for slow checks).
    bool late = seconds > 3 * static_cast<int64_t>(check.interval) + 10;
    age = fmt::format("<span{}>{}</span>", late ? " class=\"late\"" : "",
                      EscapeHtml(FormatAge(seconds)));
  }
  // age already holds markup around escaped text, so it goes in as is, and so does the id's
  // String() text.
  fmt::format_to(std::back_inserter(*out),
                 "<tr><td class=\"name\">{}<div class=\"sub mono\">{}</div></td>"
                 "<td>{}<div class=\"sub\">every {}s</div></td>"
                 "<td><span class=\"badge {}\">{}</span></td><td>{}</td><td>{}</td>"
                 "<td><div class=\"strip\">",
                 EscapeHtml(check.name), check.id.String(), EscapeHtml(model::String(check.type)),
                 check.interval, StatusClass(status), EscapeHtml(model::String(status)),
                 EscapeHtml(last), age);
  for (size_t i = 0; i < view.strip.size(); ++i) {
    const StripBucket& bucket = view.strip[i];
    // Bucket i starts i bucket widths after strip_start; for example, with 60-second buckets cell
    // 59 starts 3540 s later, and its title shows that start as HH:MM.
    int64_t start = snapshot.strip_start + static_cast<int64_t>(i) * snapshot.bucket_seconds;
    std::string title =
        bucket.count == 0
            ? fmt::format("{}: no results", LocalClock(start, "%H:%M"))
            : fmt::format("{}: {} result{}, worst {}", LocalClock(start, "%H:%M"), bucket.count,
                          bucket.count == 1 ? "" : "s", model::String(bucket.worst));
    // Empty buckets get no class, so the plain empty colour from the CSS applies; otherwise the
    // worst status colours the cell.
    fmt::format_to(std::back_inserter(*out), "<i class=\"{}\" title=\"{}\"></i>",
                   bucket.count == 0 ? "" : StatusClass(bucket.worst), EscapeHtml(title));
  }
  fmt::format_to(std::back_inserter(*out), "</div></td><td class=\"num\">{}</td></tr>\n",
                 view.last_hour);
}

// The subject's heartbeat column: up, down or stale, and how long ago it was heard from.
std::string RenderLiveness(const LivenessView& live) {
  // kUnjudged shows only an em dash. Every other state uses its name both as the class suffix and
  // as the visible label.
  const char* state = LivenessName(live.state);
  if (live.state == Liveness::kUnjudged) {
    return "<span class=\"live l-none\" title=\"no check assigned\">&mdash;</span>";
  }
  // The title says "down" for subjects judged by heartbeat and "stale" for those judged by
  // results. For example, a heartbeat heard 60 s ago with limit 25 renders "last heartbeat 1m 0s
  // ago" titled "down after 25s without a heartbeat".
  const char* what = live.heartbeat ? "heartbeat" : "result";
  std::string heard = live.age_seconds
                          ? fmt::format("last {} {} ago", what, FormatAge(*live.age_seconds))
                          : fmt::format("no {} yet", what);
  std::string title = fmt::format("{} after {} without a {}", live.heartbeat ? "down" : "stale",
                                  FormatAge(live.limit_seconds), what);
  return fmt::format(
      "<span class=\"live l-{}\" title=\"{}\">{}</span> <span class=\"heard\">{}</span>", state,
      EscapeHtml(title), state, EscapeHtml(heard));
}

// Writes one section: heading, role chips, id, liveness and registration time, then either a note
// that no check is assigned or a table with the checks in the view's order.
void RenderSubject(const StatusSnapshot& snapshot, const SubjectView& view, std::string* out) {
  const Subject& subject = view.subject;
  fmt::format_to(std::back_inserter(*out),
                 "<section class=\"subject\"><div class=\"subject-head\"><h2>{}</h2>",
                 EscapeHtml(subject.name));
  for (const std::string& role : subject.roles) {
    fmt::format_to(std::back_inserter(*out), "<span class=\"chip\">{}</span>", EscapeHtml(role));
  }
  fmt::format_to(std::back_inserter(*out),
                 "<span class=\"mono\">{}</span><span class=\"since\">{} &middot; registered "
                 "{}</span></div>\n",
                 subject.id.String(), RenderLiveness(view.liveness),
                 EscapeHtml(LocalClock(subject.registered.unix_seconds)));
  if (view.checks.empty()) {
    out->append(
        "<p class=\"sub\" style=\"padding:4px 16px\">No check is assigned to this subject.</p>");
  } else {
    // Seven headers for the seven cells RenderCheck writes; "Last hour" sits over the strip and
    // "Results" over the count.
    out->append(
        "<table><thead><tr><th>Check</th><th>Kind</th><th>Status</th><th>Last result</th>"
        "<th>Age</th><th>Last hour</th><th class=\"num\">Results</th></tr></thead><tbody>\n");
    for (const CheckView& check : view.checks) RenderCheck(snapshot, check, out);
    out->append("</tbody></table>");
  }
  out->append("</section>\n");
}

// "Subjects 101-200 of 3000" with links to the previous and next page; empty when all
// subjects fit on one page.
std::string RenderPager(const StatusSnapshot& snapshot, const StatusSummary& summary) {
  // No pager without paging or with a single page. For example, page 2 of 3 with first 100 and 100
  // subjects shown reads "subjects 101–200" and links to ?page=1 and ?page=3.
  if (!snapshot.paging || snapshot.paging->pages <= 1) return {};
  const PageInfo& info = *snapshot.paging;
  std::string out = "<nav class=\"pager\">";
  if (info.page > 1) {
    fmt::format_to(std::back_inserter(out), "<a href=\"?page={}\" rel=\"prev\">&larr; previous</a>",
                   info.page - 1);
  }
  const size_t shown = snapshot.subjects.size();
  // first is zero-based, hence first + 1. With nothing shown the start stays at first, so the
  // range reads "100–100" rather than running backwards. The total comes from the summary, which
  // may count every page.
  fmt::format_to(std::back_inserter(out),
                 "<span>subjects {}&ndash;{} of {} &middot; page {} of {}</span>",
                 shown == 0 ? info.first : info.first + 1, info.first + shown, summary.subjects,
                 info.page, info.pages);
  if (info.page < info.pages) {
    fmt::format_to(std::back_inserter(out), "<a href=\"?page={}\" rel=\"next\">next &rarr;</a>",
                   info.page + 1);
  }
  out.append("</nav>\n");
  return out;
}

}  // namespace

// Covers the five characters that matter in HTML text and quoted attributes; every other byte,
// invalid UTF-8 included, is copied unchanged. The reserve is only a lower bound, since each
// replacement lengthens the output.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Shows the two largest units and drops the rest. For example, 90000 s is one day plus 3600 s,
// giving "1d 1h"; 3599 s gives "59m 59s".
std::string FormatAge(int64_t seconds) {
  if (seconds < 0) return "in the future";
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d {}h", seconds / 86400, seconds % 86400 / 3600);
}

// The whole page goes into one string, reserved at 16 KiB to spare early reallocations.
std::string RenderStatusHtml(const StatusSnapshot& snapshot) {
  std::string out;
  out.reserve(16384);
  fmt::format_to(std::back_inserter(out),
                 "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                 "<title>Taviro Coordinator</title><style>{}</style></head>\n<body>"
                 "<header><h1>Taviro Coordinator</h1><span class=\"meta\" id=\"meta\">"
                 "updated {} &middot; refreshes every 3 s &middot; "
                 "<a href=\"/api/status\" style=\"color:inherit\">JSON</a></span></header>\n"
                 "<main id=\"status\">\n",
                 kStyle, EscapeHtml(LocalClock(snapshot.now.unix_seconds)));

  // A summary carried in the snapshot can count subjects on every page; without one, only this
  // page's subjects are counted.
  const StatusSummary summary = snapshot.summary ? *snapshot.summary : Summarize(snapshot.subjects);
  fmt::format_to(std::back_inserter(out), "<div class=\"summary\">{} subject{}, {} check{}",
                 summary.subjects, summary.subjects == 1 ? "" : "s", summary.checks,
                 summary.checks == 1 ? "" : "s");
  // by_status is read by position against this order. For example, {400, 0, 0, 0, 100} yields two
  // badges: 400 OK and 100 for kNone. Zero counts are skipped.
  constexpr std::array<model::CheckStatus, 5> kOrder = {
      model::CheckStatus::kOk, model::CheckStatus::kWarning, model::CheckStatus::kCritical,
      model::CheckStatus::kFailed, model::CheckStatus::kNone};
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (summary.by_status[i] == 0) continue;
    fmt::format_to(std::back_inserter(out), " <span class=\"badge {}\">{} {}</span>",
                   StatusClass(kOrder[i]), summary.by_status[i], model::String(kOrder[i]));
  }
  if (summary.down > 0) {
    fmt::format_to(std::back_inserter(out), " <span class=\"live l-down\">{} down</span>",
                   summary.down);
  }
  if (summary.stale > 0) {
    fmt::format_to(std::back_inserter(out), " <span class=\"live l-stale\">{} stale</span>",
                   summary.stale);
  }
  out.append("</div>\n");
  // Built once and appended both above and below the subjects.
  const std::string pager = RenderPager(snapshot, summary);
  out.append(pager);

  // The message depends on the summary's total, so a page past the end shows neither subjects nor
  // this message.
  if (summary.subjects == 0) {
    out.append(
        "<div class=\"empty\">No subject has contacted this Coordinator yet.<br>"
        "Start an agent with <span class=\"mono\">-c</span> pointing here.</div>\n");
  }
  std::vector<const SubjectView*> ordered;
  for (const SubjectView& subject : snapshot.subjects) ordered.push_back(&subject);
  // Stable, so subjects of equal rank keep the snapshot's order; sorting pointers avoids copying
  // the views.
  std::stable_sort(ordered.begin(), ordered.end(), [](const SubjectView* a, const SubjectView* b) {
    return ProblemRank(*a) < ProblemRank(*b);
  });
  for (const SubjectView* subject : ordered) RenderSubject(snapshot, *subject, &out);
  out.append(pager);
  fmt::format_to(std::back_inserter(out), "</main>\n<script>{}</script>\n</body></html>\n",
                 kScript);
  return out;
}

// Carries the same data as the HTML, with enums as numbers plus their names, RFC 3339 times and
// null where there is no latest result. Unlike the HTML, subjects stay in snapshot order.
std::string RenderStatusJson(const StatusSnapshot& snapshot) {
  using nlohmann::json;
  json subjects = json::array();
  for (const SubjectView& view : snapshot.subjects) {
    json checks = json::array();
    for (const CheckView& check : view.checks) {
      json strip = json::array();
      for (const StripBucket& bucket : check.strip) {
        // worst is written even for buckets with count 0, which the HTML leaves uncoloured.
        strip.push_back({{"count", bucket.count},
                         {"worst", static_cast<int>(bucket.worst)},
                         {"worst_name", model::String(bucket.worst)}});
      }
      json latest = nullptr;
      if (check.latest) {
        // age_seconds uses the same subtraction as the HTML age, so it is negative for a result
        // time after now.
        latest = {{"id", check.latest->id.String()},
                  {"time", Rfc3339(check.latest->time)},
                  {"status", static_cast<int>(check.latest->status)},
                  {"status_name", model::String(check.latest->status)},
                  {"age_seconds", snapshot.now.unix_seconds - check.latest->time.unix_seconds}};
      }
      checks.push_back({{"id", check.check.id.String()},
                        {"name", check.check.name},
                        {"type", static_cast<int>(check.check.type)},
                        {"type_name", model::String(check.check.type)},
                        {"interval", check.check.interval},
                        {"latest", latest},
                        {"last_hour", check.last_hour},
                        {"strip", strip}});
    }
    const Subject& subject = view.subject;
    const LivenessView& live = view.liveness;
    // age_seconds is null when nothing has been heard yet, as the test of a stale subject expects.
    json liveness = {{"state", LivenessName(live.state)},
                     {"heartbeat", live.heartbeat},
                     {"age_seconds", live.age_seconds ? json(*live.age_seconds) : json(nullptr)},
                     {"limit_seconds", live.limit_seconds}};
    subjects.push_back({{"id", subject.id.String()},
                        {"name", subject.name},
                        {"roles", subject.roles},
                        {"registered", Rfc3339(subject.registered)},
                        {"modified", Rfc3339(subject.modified)},
                        {"liveness", liveness},
                        {"checks", checks}});
  }
  json root = {
      {"generated", Rfc3339(snapshot.now)},
      {"refresh_seconds", snapshot.refresh_seconds},
      {"strip_start", Rfc3339(model::Time::FromUnixNanos(snapshot.strip_start * model::kSecond))},
      {"bucket_seconds", snapshot.bucket_seconds},
      {"duplicate_results", snapshot.duplicate_results},
      {"subjects", subjects}};
  // Compact output; with ensure_ascii false, UTF-8 passes through as is. The replace handler turns
  // invalid bytes into U+FFFD instead of throwing.
  return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace taviro::coordinator_server
