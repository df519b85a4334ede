"""What the headless-Chromium flows under tests/browser share: starting the browser,
sizing its page, waiting for conditions (never for fixed times), layout checks and
screenshots. Needs Debian's python3-selenium, chromium and chromium-driver."""
import argparse
import os
import shutil
import signal
import sys
import tempfile

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    sys.exit(f"{os.path.basename(sys.argv[0])}: FAILED: cannot load selenium ({e}): run scripts/setup.sh, "
             "and run this script with Debian's /usr/bin/python3")

DESKTOP = (1280, 900)
PHONE = (390, 844)
WAIT_SECONDS = 15


class FlowFailure(Exception):
    pass


def flow_arguments(doc):
    """The arguments every flow takes (the site's address, the wiki user's name and
    password, the screenshots' folder), described by the first paragraph of `doc`; a flow
    adds its own before parsing."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("base_url")
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("screenshot_dir")
    return parser


def find_program(name):
    found = shutil.which(name) or ("/usr/bin/" + name if os.access("/usr/bin/" + name, os.X_OK) else None)
    if not found:
        raise FlowFailure(f"{name} not found on PATH or in /usr/bin (run scripts/setup.sh)")
    return found


def start_browser(profile_dir, logs=False):
    """With `logs`, the browser keeps the console's messages and every network event for
    driver.get_log("browser") and driver.get_log("performance")."""
    options = webdriver.ChromeOptions()
    options.binary_location = find_program("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-proxy-server", "--user-data-dir=" + profile_dir):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    if logs:
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    log = os.path.join(profile_dir, "chromedriver.log")
    service = Service(executable_path=find_program("chromedriver"), log_path=log)
    try:
        driver = webdriver.Chrome(service=service, options=options)
    except WebDriverException as e:
        tail = open(log, errors="replace").read()[-3000:] if os.path.exists(log) else ""
        raise FlowFailure(f"cannot start Chromium through chromedriver: {e.msg}\n{tail}")
    driver.set_page_load_timeout(WAIT_SECONDS)
    set_viewport(driver, *DESKTOP)
    return driver


def set_viewport(driver, width, height):
    """Sizes the window so that the page itself is `width` by `height` CSS pixels."""
    driver.set_window_size(width, height)
    inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
    if inner != [width, height]:
        driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])
        inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
    if inner[0] != width:
        raise FlowFailure(f"cannot make the page {width} px wide (it is {inner[0]} px)")


def check_no_sideways_scroll(driver, what):
    scroll_width, inner_width = driver.execute_script(
        "return [document.documentElement.scrollWidth, window.innerWidth]")
    if scroll_width <= inner_width:
        return
    too_wide = driver.execute_script("""
        const out = [];
        for (const e of document.querySelectorAll('body *')) {
          const r = e.getBoundingClientRect();
          if (r.right > window.innerWidth + 0.5 && out.length < 6) {
            out.push(e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
                     (e.className && typeof e.className == 'string' ? '.' + e.className.trim().replace(/\\s+/g, '.') : '') +
                     ' (right edge ' + Math.round(r.right) + ' px)');
          }
        }
        return out;""")
    raise FlowFailure(f"{what} scrolls sideways at {inner_width} px: its width is {scroll_width} px; "
                      f"too wide: {', '.join(too_wide) or 'nothing found'}")


def page_text(driver):
    try:
        return driver.find_element(By.TAG_NAME, "body").text
    except WebDriverException:
        return driver.page_source[:600]


def wait_for(driver, condition, what):
    # A condition that reads an element of a page being replaced (a form sent, a redirect
    # followed) finds it gone: that is "not yet", not a failure.
    try:
        return WebDriverWait(driver, WAIT_SECONDS, ignored_exceptions=[StaleElementReferenceException]).until(condition)
    except TimeoutException:
        raise FlowFailure(f"waited {WAIT_SECONDS} s for {what}; the page at {driver.current_url} "
                          f"says: {page_text(driver)[:600]!r}")


def sign_in(driver, base, user, password, next_path="/"):
    """Signs in on the site's sign-in page, coming back to `next_path`."""
    from selenium.webdriver.support import expected_conditions as ec
    driver.get(base + "/auth/signin?next=" + next_path)
    wait_for(driver, ec.visibility_of_element_located((By.ID, "signin-form")), "the sign-in form")
    driver.find_element(By.ID, "signin-username").send_keys(user)
    driver.find_element(By.ID, "signin-password").send_keys(password)
    driver.find_element(By.ID, "signin-submit").click()
    wait_for(driver, lambda d: not d.find_elements(By.ID, "signin-form") or d.find_elements(By.CSS_SELECTOR, ".form-error"),
             "the page after signing in")
    refusal = driver.find_elements(By.CSS_SELECTOR, ".form-error")
    if refusal:
        raise FlowFailure(f"the site refused to sign in: {refusal[0].text!r}")


def screenshot(driver, folder, name):
    path = os.path.join(folder, name)
    if not driver.save_screenshot(path):
        raise FlowFailure(f"cannot save the screenshot {path}")
    print(f"{os.path.basename(sys.argv[0])}: screenshot {path}")


def run_flow(name, total_seconds, screenshot_dir, flow, logs=False):
    """Runs `flow(driver)` in a fresh headless Chromium with a profile of its own and
    returns the exit status: 0 when it passed, 1 after printing why it failed (with a
    screenshot NAME-failure.png of where it stood). The whole run may take
    `total_seconds`; a stopped run (SIGTERM) or one that hangs still ends its browser.
    `logs` is start_browser's."""
    def stop(signum, _frame):
        raise FlowFailure("stopped by signal" if signum == signal.SIGTERM
                          else f"the whole flow took longer than {total_seconds} s")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(total_seconds)

    os.makedirs(screenshot_dir, exist_ok=True)
    driver = None
    with tempfile.TemporaryDirectory(prefix="quillnest-chromium-") as profile:
        try:
            driver = start_browser(profile, logs)
            flow(driver)
        except FlowFailure as e:
            print(f"{name}: FAILED: {e}", file=sys.stderr)
            if driver is not None:
                try:
                    driver.save_screenshot(os.path.join(screenshot_dir, f"{name}-failure.png"))
                except WebDriverException:
                    pass
            return 1
        finally:
            signal.alarm(0)
            if driver is not None:
                driver.quit()
    print(f"{name}: passed")
    return 0
