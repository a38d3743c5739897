// `lfbeacon --reload PID`: the service's ExecReload. It asks the beacon PID
// to reload (SIGHUP) and waits for its verdict, so that `systemctl reload`
// fails when the new files are refused.
#pragma once

namespace lf::beacon {

/// Seconds the command waits for the verdict; the beacon gives it within a
/// second or two at any speed.
constexpr int kReloadAnswerSeconds = 10;

/// Exit status: 0 accepted, 1 refused or no answer, 2 a PID that is none or
/// no runtime folder to hear the answer in.
int runReloadCommand(const char* pidText);

}  // namespace lf::beacon
