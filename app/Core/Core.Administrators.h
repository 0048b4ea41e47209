#pragma once

#include <cstdint>
#include <string>

// The group whose members may command the service, as root may, while no password is
// set; "-sinstall" creates it.
inline constexpr const char* AdministratorsGroup = "quorvane";

// Whether User is root or a member of Group (as its primary group or one of its others,
// as the system's user and group databases tell). A user or group the system does not
// know is no member.
bool IsServiceAdministrator(uint32_t User, const std::string& Group = AdministratorsGroup);
