// The kernel's GPIO character devices as the keying sees them: chips with a
// label and a number of lines, line requests that hand out a descriptor of
// their own, and the physical level of every requested line after each call.
#pragma once

#include <linux/gpio.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/services/device/system/fakes.h"

namespace lf::test {

class FakeGpioChips : public FakeDeviceFiles {
public:
    struct Chip {
        std::string label;
        unsigned lines = 32;
    };
    /// One line request as the backend made it.
    struct Request {
        std::string chip;
        unsigned offset = 0;
        std::uint64_t flags = 0;
        bool initialActive = false;
        std::string consumer;
    };
    /// A requested line's physical level: true is high. A released line
    /// is what the board's pull makes it (`pull`).
    struct Line {
        std::string chip;
        unsigned offset = 0;
        bool activeLow = false;
        bool active = false;
        bool high() const { return active != activeLow; }
    };

    FakeGpioChips() {
        chips = {{"/dev/gpiochip0", {"pinctrl-bcm2711", 58}}, {"/dev/gpiochip1", {"raspberrypi-exp-gpio", 8}}};
        structRequests = {GPIO_GET_CHIPINFO_IOCTL, GPIO_V2_GET_LINE_IOCTL, GPIO_V2_LINE_SET_VALUES_IOCTL,
                          GPIO_V2_GET_LINEINFO_IOCTL};
        // What a check's look finds: the chips, of the kernel's gpio class.
        for (const auto& [path, chip] : chips) devices[path] = {true, "gpio", -1, true, {}};
        // Only the chips there are: the others' names do not exist.
        for (int n = 2; n < 64; ++n) openErrors["/dev/gpiochip" + std::to_string(n)] = ENOENT;
        handlers[GPIO_GET_CHIPINFO_IOCTL] = [this](int fd, void* argument) {
            auto it = chips.find(paths[fd]);
            if (it == chips.end()) return -ENOTTY;  // not a GPIO chip (/dev/null)
            auto* info = static_cast<gpiochip_info*>(argument);
            *info = {};
            std::strncpy(info->name, paths[fd].substr(5).c_str(), sizeof info->name - 1);
            std::strncpy(info->label, it->second.label.c_str(), sizeof info->label - 1);
            info->lines = it->second.lines;
            return 0;
        };
        handlers[GPIO_V2_GET_LINEINFO_IOCTL] = [this](int fd, void* argument) {
            auto* info = static_cast<gpio_v2_line_info*>(argument);
            const unsigned offset = info->offset;
            *info = {};
            info->offset = offset;
            if (auto it = heldBy.find({paths[fd], offset}); it != heldBy.end()) {
                info->flags = GPIO_V2_LINE_FLAG_USED;
                std::strncpy(info->consumer, it->second.c_str(), sizeof info->consumer - 1);
            }
            return 0;
        };
        handlers[GPIO_V2_GET_LINE_IOCTL] = [this](int fd, void* argument) {
            auto* request = static_cast<gpio_v2_line_request*>(argument);
            if (heldBy.count({paths[fd], request->offsets[0]})) return -EBUSY;
            Request made{paths[fd], request->offsets[0], request->config.flags, false, request->consumer};
            for (unsigned i = 0; i < request->config.num_attrs; ++i) {
                const auto& attribute = request->config.attrs[i];
                if (attribute.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (attribute.mask & 1))
                    made.initialActive = attribute.attr.values & 1;
            }
            requests.push_back(made);
            const int line = adopt(paths[fd] + " line " + std::to_string(made.offset));
            lines[line] = {made.chip, made.offset, (made.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0,
                           made.initialActive};
            note(line);
            request->fd = line;
            return 0;
        };
        handlers[GPIO_V2_LINE_SET_VALUES_IOCTL] = [this](int fd, void* argument) {
            const auto* values = static_cast<gpio_v2_line_values*>(argument);
            if (values->mask & 1) lines[fd].active = values->bits & 1;
            note(fd);
            return 0;
        };
        onClose = [this](int fd) {
            if (lines.count(fd)) released.push_back(fd);
        };
    }

    /// The physical levels of the line behind `fd` after each call.
    std::map<int, std::vector<bool>> history;
    std::map<std::string, Chip> chips;
    /// Lines another program has requested, by chip and line: its name.
    std::map<std::pair<std::string, unsigned>, std::string> heldBy;
    std::vector<Request> requests;
    std::map<int, Line> lines;  // by the request's descriptor
    std::vector<int> released;  // line requests closed, in order

private:
    void note(int fd) { history[fd].push_back(lines[fd].high()); }
};

}  // namespace lf::test
