// LFKY.CFG: its name and its one record, item by item in file order. The
// start-up reads it and the save command writes it from this one table.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "beacon/beacon.h"

namespace lf::beacon {

inline const Text kConfigurationFile = "LFKY.CFG";
constexpr std::int16_t kConfigurationFileNumber = 1;

using ConfigurationItem = std::variant<Text BeaconState::*, float BeaconState::*, std::int16_t BeaconState::*>;

inline constexpr std::array<ConfigurationItem, 10> kConfigurationRecord{
    &BeaconState::identifier,  &BeaconState::soundHz,     &BeaconState::divisionRatio, &BeaconState::desiredHz,
    &BeaconState::wpm,         &BeaconState::controlPort, &BeaconState::dataPort,      &BeaconState::keyDownValue,
    &BeaconState::keyUpValue,  &BeaconState::pllMode,
};

}  // namespace lf::beacon
