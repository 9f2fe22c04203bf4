// The demo's platform and story, written as a scenario.
#include "tools/demo/demo.h"

namespace plyra::tools {

// Holds a platform and its timeline as JSON with comments. The raw string passes backslashes
// through, so ACPI paths carry JSON's doubled ones. Temperatures are tenths of a kelvin: 3232 is
// about 50 °C. _TRT and _ART refer to devices by path, and ETRM ties each path to the hardware
// identity its participant declares, so these must change together. Participants arrive before any
// step sets or notifies them. Each warming step advances 1000 ms, sets the skin temperature, then
// notifies, so the new value is in place when the event arrives. The values climb to 3632, its
// _HOT, and end at 3732, its _CRT.
const char* const kDemoScenario = R"json(
{
  // A laptop: the processor, two temperature sensors and a fan, as the firmware describes them.
  "firmware": {
    "SDBG": 0,
    // The supported-policy list: all six built-in policies.
    "IDSP": [{"guid": "{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}"},
             {"guid": "{3A95C389-E4B8-4629-A526-C52C88626BAE}"},
             {"guid": "{42A441D6-AE6A-462B-A84B-4A8CE79027D3}"},
             {"guid": "{16CAF1B7-DD38-40ED-B1C1-1B8A1913D531}"},
             {"guid": "{E145970A-E4C1-4D73-900E-C9C5A69DD067}"},
             {"guid": "{B9455B06-7949-40C6-ABF2-363A70C8706C}"}],
    // Low-power mode: the firmware keeps it Disabled.
    "CLPM": 0,
    "ETRM": [["\\_SB.PCI0.PRC0", "1234_00AB", 0, "0x00110080"],
             ["\\_SB.SEN1", "VXL0003", 6, "1"],
             ["\\_SB.SEN2", "VXL0003", 6, "2"],
             ["\\_SB.FAN0", "VXL0004", 6, "1"]],
    "TRTR": 0,
    "_TRT": [["\\_SB.PCI0.PRC0", "\\_SB.SEN1", 10, 50, 0, 0, 0, 0],
             ["\\_SB.PCI0.PRC0", "\\_SB.SEN2", 20, 100, 0, 0, 0, 0]],
    "_ART": [0, ["\\_SB.FAN0", "\\_SB.SEN1", 100, 100, 80, 60, 40, 20, -1, -1, -1, -1, -1]],
    "_OSC": {"osc": "grant"}
  },
  "participants": [
    {"id": "cpu", "name": "Processor", "type": 9, "text": "processor participant",
     "identity": {"pci": {"vendor": "0x1234", "device": "0x00AB", "class": ["0x11", "0x80"]}},
     "specific_info": {"_PSV": 3632, "_TPT": 0},
     "accepts": ["_DTI", "_TPT", "_SCP"],
     "domains": [
       {"type": 9, "capabilities": ["temperature", "thresholds", "scale", "power", "configtdp"], "temperature": 3182,
        "thresholds": [], "scale": 1000,
        "power_caps": [[0, 5000, 28000, 0, 0], [1, 5000, 45000, 0, 0]],
        "power_status": [[0, 28000, 28], [1, 45000, 0]],
        "configtdp_caps": [0, 0], "configtdp_set": {"header": 1, "levels": [{"value": 0}, {"value": 1}, {"value": 2}]},
        "configtdp_status": 0},
       {"type": 0, "capabilities": ["temperature", "performance", "utilization", "core"], "temperature": 3202,
        "logical_processors": 8, "perf_caps": [0, 5],
        "perf_set": [{"value": 0, "mhz": 2400}, {"value": 1, "mhz": 2000}, {"value": 2, "mhz": 1600},
                     {"value": 3, "mhz": 1200}, {"value": 4, "mhz": 1000}, {"value": 5, "mhz": 800}],
        "perf_status": 0, "utilization": 35, "core_caps": [8, 1], "core_status": [8, 0]},
       {"type": 1, "capabilities": ["temperature", "performance"], "temperature": 3152, "perf_caps": [0, 2],
        "perf_set": [{"value": 0, "mhz": 1100}, {"value": 1, "mhz": 800}, {"value": 2, "mhz": 400}],
        "perf_status": 0}
     ]},
    {"id": "skin", "name": "Skin sensor", "type": 6, "text": "skin temperature",
     "identity": {"acpi": {"hid": "VXL0003", "uid": 1}},
     "specific_info": {"_PSV": 3332, "_HOT": 3632, "_CRT": 3732,
                       "_AC": [3432, 3382, 3332, 3282, 3232, -1, -1, -1, -1, -1]},
     "accepts": ["_DTI", "_SCP"],
     "domains": [{"type": 6, "capabilities": ["temperature", "thresholds"], "temperature": 3042, "thresholds": []}]},
    {"id": "charger", "name": "Charger sensor", "type": 6, "text": "charger temperature",
     "identity": {"acpi": {"hid": "VXL0003", "uid": 2}},
     "specific_info": {"_HOT": 3582, "_CRT": 3682},
     "accepts": ["_SCP"],
     "domains": [{"type": 6, "capabilities": ["temperature", "thresholds"], "temperature": 3062, "thresholds": []}]},
    {"id": "fan", "name": "Fan", "type": 4, "text": "system fan",
     "identity": {"acpi": {"hid": "VXL0004", "uid": 1}},
     "domains": [{"type": 4, "capabilities": ["active"], "fine_grained": true,
                  "active_set": [{"value": 0}, {"value": 30}, {"value": 60}, {"value": 100}],
                  "active_status": [0, 0]}]}
  ],
  "steps": [
    {"boot": {}},
    {"arrive": "cpu"},
    {"arrive": "skin"},
    {"arrive": "charger"},
    {"arrive": "fan"},
    {"wmi": "participant"},
    // The laptop is unplugged: the participants hear the new cooling preference.
    {"power_source": "battery"},
    // The critical service starts and tells the manager.
    {"ioctl": {"code": "0x222040"}},
    // A heavy workload: the skin warms up, second by second, and the fan follows it through the
    // active trip points of _ART (50 °C 20 percent, 60 °C 60 percent, 70 °C 100 percent).
    {"advance": 1000}, {"set": {"participant": "skin", "domain": 0, "temperature": 3232}},
    {"notify": {"participant": "skin", "event": "TempThresholdCrossed"}},
    {"advance": 1000}, {"set": {"participant": "skin", "domain": 0, "temperature": 3332}},
    {"notify": {"participant": "skin", "event": "TempThresholdCrossed"}},
    {"advance": 1000}, {"set": {"participant": "skin", "domain": 0, "temperature": 3432}},
    {"notify": {"participant": "skin", "event": "TempThresholdCrossed"}},
    {"advance": 1000}, {"set": {"participant": "skin", "domain": 0, "temperature": 3632}},
    {"notify": {"participant": "skin", "event": "TempThresholdCrossed"}},
    {"advance": 1000}, {"set": {"participant": "skin", "domain": 0, "temperature": 3690}},
    {"notify": {"participant": "skin", "event": "TempThresholdCrossed"}},
    {"advance": 1000}, {"set": {"participant": "skin", "domain": 0, "temperature": 3732}},
    {"notify": {"participant": "skin", "event": "TempThresholdCrossed"}},
    {"wmi": "policy"},
    {"wmi": "participant"},
    {"release": {}}
  ]
}
)json";

}  // namespace plyra::tools
