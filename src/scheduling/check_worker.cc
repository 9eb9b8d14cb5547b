#include "scheduling/check_worker.h"

#include <exception>
#include <optional>

#include "model/duration_text.h"
#include "scheduling/repeater.h"
#include "scheduling/tick_math.h"
#include "util/logging.h"

namespace taviro::scheduling {

void DoCheck(const CheckConfig& config, const WorkerContext& context) {
  const model::Check& check = *config.check;
  util::Log(fmt::format("Executing check {}\n", check.name));
  checks::Outcome outcome;
  try {
    outcome = config.Execute(context.run);
  } catch (const std::exception& e) {
    // Nothing that happens in a handler may end the worker: report it as a failed run.
    outcome = checks::Outcome::Failure(util::Status::Error(e.what()));
  }
  if (!outcome.error.ok()) {
    util::Log(outcome.error.message());
    return;
  }
  model::CheckResult result =
      model::NewCheckResult(config.subject_id, check.id, model::Time::Now(), outcome.status);
  // The name is shared with the definition, not copied: results that wait for a slow
  // Coordinator cost the same whatever the name's and the list's size.
  std::shared_ptr<const std::string> name(config.check, &check.name);
  context.poster.Post(PendingResult{std::move(result), std::move(name), config.coordinators});
}

void RepeatCheck(CheckConfig initial, std::shared_ptr<CheckInbox> control,
                 const WorkerContext& context) {
  CheckConfig config = std::move(initial);
  model::Duration period = tick_math::CheckPeriod(config.check->interval);
  util::Logf("Executing check {} every {}", config.check->name, model::FormatDuration(period));
  DoCheck(config, context);

  // Started only after the first run, so the first tick comes a period after its end.
  // The worker performs the expiries itself, in the same wait that watches its control
  // queue: a tick wakes one thread, not a timer thread that then wakes this one. Kept on
  // this thread's stack, in a page the worker touches anyway.
  Repeater repeater(Repeater::OwnerTimed{}, period, control->wait_point());
  while (true) {
    const std::optional<Repeater::Clock::time_point> due = repeater.NextExpiry();
    CheckInbox::Event event =
        due ? control->NextUntil(&repeater.C(), *due) : control->Next(&repeater.C());
    if (event.kind == CheckInbox::Event::Kind::kDue) {
      repeater.ExpireDue(Repeater::Clock::now());
      continue;
    }
    if (event.kind == CheckInbox::Event::Kind::kTick) {
      DoCheck(config, context);
      continue;
    }
    if (event.record.active) {
      config = std::move(event.record);
      repeater.UpdateInterval(tick_math::CheckPeriod(config.check->interval));
      continue;
    }
    util::Logf("Check {} stopped.", config.check->name);
    break;
  }
  repeater.Stop();
  control->Close();
}

}  // namespace taviro::scheduling
