/*
 * Plays a scripted camera system back to the command and records what the command did with it. The
 * objects form a chain that follows the real enumeration: the system creates the device
 * enumerator, that creates the moniker enumerator, and each moniker it yields binds to a property
 * bag or to a filter, from which the camera control is queried. Below the enumerators, an object
 * keeps only a reference to the system and a device index, and looks its results up in the shared
 * script at call time. The system must therefore outlive every object it leads to, since even
 * their destructors write to its count and log.
 */
#include "fake_camera_system.h"

#include <utility>

namespace qz::cam::test {

namespace {

// Each handed-out object counts itself among the live references and logs
// its release under its own name.
class Counted {
 public:
  Counted(FakeCameraSystem& system, std::string name) : system_(system), name_(std::move(name)) {
    ++system_.live_references;
  }
  // A copy would skip the increment above but still run the decrement in the destructor, leaving
  // the live count too low.
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    --system_.live_references;
    system_.log("release " + name_);
  }

 protected:
  FakeCameraSystem& system_;
  std::string name_;
};

std::string axis_text(std::int32_t property) { return std::to_string(property); }

class FakeControl final : public CameraControl, Counted {
 public:
  FakeControl(FakeCameraSystem& system, std::size_t device) : Counted(system, "control"), device_(device) {}

  Result get_range(std::int32_t property, AxisRange& range) override {
    system_.log("GetRange " + axis_text(property));
    const FakeAxis* axis = find(property);
    if (axis == nullptr) return kFailure;
    // A failing call may still have written its outputs: the command must not use them.
    range = axis->range;
    return axis->range_result;
  }

  Result get(std::int32_t property, AxisSetting& setting) override {
    system_.log("Get " + axis_text(property));
    FakeAxis* axis = find(property);
    if (axis == nullptr) return kFailure;
    // Only a successful set leaves an entry here. After set(0, 5, 2), get(0) gives {5, 2}, or the
    // scripted readback if there is one, together with readback_result; before that it gives the
    // axis's initial setting and get_result.
    if (set_.count(property) != 0) {
      setting = axis->readback.value_or(set_[property]);
      return axis->readback_result;
    }
    setting = axis->setting;
    return axis->get_result;
  }

  Result set(std::int32_t property, std::int32_t value, std::int32_t flags) override {
    // Logged before the lookup and the result, so refused calls show up too. Property 0, value -5
    // and flags 2 read "Set 0 -5 2".
    system_.log("Set " + axis_text(property) + " " + std::to_string(value) + " " + std::to_string(flags));
    FakeAxis* axis = find(property);
    if (axis == nullptr) return kFailure;
    if (!failed(axis->set_result)) set_[property] = AxisSetting{value, flags};
    return axis->set_result;
  }

 private:
  // Null means the script has no such axis, and every caller turns that into kFailure without
  // touching its outputs.
  FakeAxis* find(std::int32_t property) {
    auto& axes = system_.script().devices[device_].axes;
    const auto found = axes.find(property);
    return found == axes.end() ? nullptr : &found->second;
  }

  std::size_t device_;
  // Kept per control, not in the script: a control queried anew starts with nothing set.
  std::map<std::int32_t, AxisSetting> set_;
};

class FakeFilter final : public Filter, Counted {
 public:
  FakeFilter(FakeCameraSystem& system, std::size_t device) : Counted(system, "filter"), device_(device) {}

  Result query_camera_control(std::unique_ptr<CameraControl>& control) override {
    system_.log("QueryInterface IAMCameraControl");
    const Result result = system_.script().devices[device_].query_camera_control_result;
    if (!failed(result)) control = std::make_unique<FakeControl>(system_, device_);
    return result;
  }

 private:
  std::size_t device_;
};

class FakeBag final : public PropertyBag, Counted {
 public:
  FakeBag(FakeCameraSystem& system, std::size_t device)
      : Counted(system, "bag " + std::to_string(device)), device_(device) {}

  FriendlyName read_friendly_name() override {
    system_.log("Read FriendlyName " + std::to_string(device_));
    return system_.script().devices[device_].name;
  }

 private:
  std::size_t device_;
};

class FakeMoniker final : public Moniker, Counted {
 public:
  FakeMoniker(FakeCameraSystem& system, std::size_t device, std::string name)
      : Counted(system, std::move(name)), device_(device) {}

  std::unique_ptr<Moniker> add_ref() override {
    system_.log("AddRef moniker " + std::to_string(device_));
    // A second object stands for the added reference, so each is released and counted by itself.
    // Its own name keeps "release chosen moniker 0" apart from "release moniker 0" in the log.
    return std::make_unique<FakeMoniker>(system_, device_, "chosen moniker " + std::to_string(device_));
  }

  Result bind_to_storage(std::unique_ptr<PropertyBag>& bag) override {
    system_.log("BindToStorage " + std::to_string(device_));
    const Result result = system_.script().devices[device_].bind_to_storage_result;
    if (!failed(result)) bag = std::make_unique<FakeBag>(system_, device_);
    return result;
  }

  Result bind_to_object(std::unique_ptr<Filter>& filter) override {
    system_.log("BindToObject " + std::to_string(device_));
    const Result result = system_.script().devices[device_].bind_to_object_result;
    if (!failed(result)) filter = std::make_unique<FakeFilter>(system_, device_);
    return result;
  }

 private:
  std::size_t device_;
};

class FakeMonikers final : public MonikerEnumerator, Counted {
 public:
  explicit FakeMonikers(FakeCameraSystem& system) : Counted(system, "monikers") {}

  Result next(std::unique_ptr<Moniker>& moniker) override {
    system_.log("Next");
    // The index stops at the device count, so further calls keep giving the end result and leave
    // the moniker alone. This also keeps each device index handed on within the script's vector.
    if (next_ == system_.script().devices.size()) return system_.script().end_of_list_result;
    const std::size_t device = next_++;
    moniker = std::make_unique<FakeMoniker>(system_, device, "moniker " + std::to_string(device));
    return kResultOk;
  }

 private:
  std::size_t next_ = 0;
};

class FakeDevices final : public DeviceEnumerator, Counted {
 public:
  explicit FakeDevices(FakeCameraSystem& system) : Counted(system, "device enumerator") {}

  Result create_video_input_enumerator(std::unique_ptr<MonikerEnumerator>& monikers) override {
    system_.log("CreateClassEnumerator");
    const Result result = system_.script().create_video_input_enumerator_result;
    // Success without an enumerator is possible here: the caller's pointer then stays as it was.
    if (!failed(result) && system_.script().class_enumerator_handed_out) {
      monikers = std::make_unique<FakeMonikers>(system_);
    }
    return result;
  }
};

}  // namespace

FriendlyName string_name(const std::wstring& text) { return FriendlyName{kResultOk, true, false, text}; }

FakeDevice controllable_camera() {
  FakeDevice device;
  for (const Axis& axis : kAxes) device.axes[axis.property] = FakeAxis{};
  return device;
}

Result FakeCameraSystem::initialize() {
  log("CoInitializeEx");
  return script_.initialize_result;
}

void FakeCameraSystem::uninitialize() {
  log("CoUninitialize");
  // Stays empty until this call, so a test can tell "left with 0 references" from "never left".
  live_at_uninitialize = live_references;
}

Result FakeCameraSystem::create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) {
  log("CoCreateInstance");
  const Result result = script_.create_device_enumerator_result;
  if (!failed(result)) enumerator = std::make_unique<FakeDevices>(*this);
  return result;
}

std::vector<std::string> FakeCameraSystem::calls_starting(const std::string& prefix) const {
  std::vector<std::string> selected;
  for (const std::string& call : calls_) {
    // Searching backwards from position 0 can match only at the start. The prefix "Get" also
    // selects "GetRange 0", while "Get " with its blank does not.
    if (call.rfind(prefix, 0) == 0) selected.push_back(call);
  }
  return selected;
}

}  // namespace qz::cam::test
