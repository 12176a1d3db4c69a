#include "commands/fido_controller.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "channel/definition.hpp"
#include "channel/opener.hpp"
#include "base/failure.hpp"

namespace varkel {

std::vector<std::unique_ptr<fido2::hid::CtapHidDevice>> VQ_FIDO::find() {
  std::vector<std::unique_ptr<fido2::hid::CtapHidDevice>> found;
  fido2::hid::DeviceList devices = fido2::hid::list_devices();
  while (auto dev = devices.next()) {
    const auto& d = dev->descriptor();
    if (is_supported(d.vid, d.pid)) {
      found.push_back(std::move(dev));
    } else {
      dev->close();
    }
  }
  return found;
}

VQ_FIDO& m_fido_obj() {
  static VQ_FIDO finder;
  return finder;
}

Fido2Controller::Fido2Controller(std::unique_ptr<fido2::hid::CtapHidDevice> dev) {
  const std::uint8_t capabilities = dev->capabilities();
  dev_ = std::move(dev);
  bind(capabilities);
}

Fido2Controller::Fido2Controller(std::unique_ptr<fido2::CtapDevice> dev, std::uint8_t capabilities)
    : dev_(std::move(dev)) {
  bind(capabilities);
}

void Fido2Controller::bind(std::uint8_t capabilities) {
  ctap_ = std::make_unique<fido2::Ctap2>(*dev_, capabilities);
  pin_ = std::make_unique<fido2::ClientPin>(*ctap_);
  _info = ctap_->get_info();
  _pin = _info.option("clientPin").value_or(false);
}

Fido2Controller::~Fido2Controller() {
  try {
    close();
  } catch (...) {
  }
}

fido2::ClientPin::Retries Fido2Controller::get_pin_retries() { return pin_->get_pin_retries(); }

void Fido2Controller::set_pin(const std::string& pin) {
  pin_->set_pin(pin);
  _pin = true;
}

void Fido2Controller::change_pin(const std::string& old_pin, const std::string& new_pin) {
  pin_->change_pin(old_pin, new_pin);
}

void Fido2Controller::reset(const std::function<void()>& touch_callback) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread timer;
  if (touch_callback) {
    timer = std::thread([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, TOUCH_PROMPT_DELAY, [&] { return done; })) {
        lock.unlock();
        touch_callback();
      }
    });
  }
  auto cancel_timer = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    if (timer.joinable()) timer.join();
  };
  try {
    ctap_->reset();
  } catch (...) {
    cancel_timer();
    throw;
  }
  cancel_timer();
  _pin = false;
}

void Fido2Controller::close() {
  if (_pin_token) {
    std::fill(_pin_token->begin(), _pin_token->end(), 0);
    _pin_token.reset();
  }
  if (dev_) dev_->close();
}

std::shared_ptr<Device> open_fido_controller() {
  auto devices = m_fido_obj().find();
  if (devices.empty()) throw Failure(MSG_NO_KEY);
  if (devices.size() > 1) throw Failure(MSG_MULTIPLE_KEYS);
  return std::make_shared<Fido2Controller>(std::move(devices.front()));
}

}  // namespace varkel
