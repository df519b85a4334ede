#!/usr/bin/python3
"""Signs in and out of a running site in headless Chromium, as a visitor would.

usage: signin_flow.py BASE_URL USER PASSWORD SCREENSHOT_DIR [--expect-name NAME]

From BASE_URL's front page it follows the "Sign in" link, fills the form, submits it,
waits for the name in the header's account area, signs out and waits for the "Sign in"
link again. At a 390 px wide window it checks that neither the sign-in page nor the
front page (signed out and signed in) scrolls sideways, and that the front page's columns
stand one below the other. It saves screenshots of the sign-in page at 1280 and 390 px
width (signin-desktop.png, signin-phone.png) and of the signed-in front page at 1280 and
390 px (front-desktop.png, front-phone.png) into SCREENSHOT_DIR.

Every step that leaves a page waits until the next page has loaded (a window without the
mark set on the old one, its document complete), then for an element of it. Nothing is
read of a page that may be on its way out, and nothing waits for a fixed time.

Exit status 0 when every step held; 1 with a message naming the failed step otherwise.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import (DESKTOP, PHONE, FlowFailure, check_no_sideways_scroll, flow_arguments,  # noqa: E402
                             run_flow, screenshot, set_viewport, wait_for)
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402

# The signed-in front page at desktop width, as tall as the sample page needs (the
# README shows it).
DESKTOP_SHOT = (1280, 520)
TOTAL_SECONDS = 180










def check_columns_stack(driver, what):
    """On a phone the page's columns (the children of <main>) stand one below the other."""
    side_by_side = driver.execute_script("""
        const parts = [...document.querySelectorAll('main > *')].map(e => [e, e.getBoundingClientRect()]);
        for (let i = 1; i < parts.length; i++) {
          const [e, r] = parts[i], [p, q] = parts[i - 1];
          if (r.top < q.bottom - 0.5) return [p.tagName.toLowerCase() + '.' + p.className,
                                               e.tagName.toLowerCase() + '.' + e.className];
        }
        return null;""")
    if side_by_side:
        raise FlowFailure(f"{what}: its columns do not stack at {PHONE[0]} px: "
                          f"{side_by_side[1]} stands beside {side_by_side[0]}")




def leave_page(driver, element, what):
    """Clicks `element`, which leaves the page, and waits until the next page has loaded: a
    page whose window does not carry the mark set on this one, and whose document is
    complete. While the old page is being replaced, the browser may answer any question
    about it with an error of one kind or another; those mean "not yet"."""
    driver.execute_script("window.signinFlowLeaving = true;")
    element.click()

    def next_page_loaded(d):
        try:
            return d.execute_script(
                "return window.signinFlowLeaving === undefined && document.readyState === 'complete';")
        except WebDriverException:
            return False

    wait_for(driver, next_page_loaded, f"the next page after {what}")


def read_when_ready(driver, read, what):
    """What `read` gives of the page once it gives something other than None. Each try
    reads everything it needs at once, and a try that meets an element of a page being
    replaced is tried again: no element is kept from one try to the next."""
    def attempt(d):
        try:
            return read(d)
        except WebDriverException:
            return None

    return wait_for(driver, attempt, what)


def after_signing_in(driver):
    """("refused", message), or ("signed in", the account area's text, whether a "Sign in"
    link is shown); None while the page shows neither."""
    refusal = driver.find_elements(By.CSS_SELECTOR, ".form-error")
    if refusal:
        return ("refused", refusal[0].text)
    shown = driver.find_elements(By.CSS_SELECTOR, "nav.account .signed-in")
    if shown:
        return ("signed in", shown[0].text, bool(driver.find_elements(By.ID, "signin-link")))
    return None




def account_text(driver):
    return driver.find_element(By.CSS_SELECTOR, "nav.account").text




def run(driver, base, user, password, expected_name, shots):
    step = "open the front page"
    try:
        driver.get(base + "/")
        link = wait_for(driver, ec.element_to_be_clickable((By.CSS_SELECTOR, "nav.account a#signin-link")),
                        'the "Sign in" link in nav.account of the front page')
        if link.text.strip() != "Sign in":
            raise FlowFailure(f'the sign-in link reads {link.text!r}, not "Sign in"')

        step = "follow the Sign in link"
        leave_page(driver, link, 'following the "Sign in" link')
        wait_for(driver, ec.visibility_of_element_located((By.ID, "signin-form")), "the sign-in form")
        screenshot(driver, shots, "signin-desktop.png")

        step = "the sign-in page at phone width"
        set_viewport(driver, *PHONE)
        check_no_sideways_scroll(driver, "the sign-in page")
        screenshot(driver, shots, "signin-phone.png")

        step = "the front page at phone width, signed out"
        driver.get(base + "/")
        wait_for(driver, ec.presence_of_element_located((By.ID, "signin-link")), "the front page")
        check_no_sideways_scroll(driver, "the front page (signed out)")
        check_columns_stack(driver, "the front page")

        step = "fill and submit the sign-in form"
        set_viewport(driver, *DESKTOP)
        driver.get(base + "/auth/signin")
        wait_for(driver, ec.visibility_of_element_located((By.ID, "signin-form")), "the sign-in form")
        driver.find_element(By.ID, "signin-username").send_keys(user)
        driver.find_element(By.ID, "signin-password").send_keys(password)
        leave_page(driver, driver.find_element(By.ID, "signin-submit"), "submitting the sign-in form")

        step = "see the name in the header"
        outcome = read_when_ready(driver, after_signing_in, "the page after signing in")
        if outcome[0] == "refused":
            raise FlowFailure(f"the site refused the sign-in: {outcome[1]!r}")
        if expected_name not in outcome[1]:
            raise FlowFailure(f"the header says {outcome[1]!r}, not {expected_name!r}")
        if outcome[2]:
            raise FlowFailure('the "Sign in" link is still shown after signing in')

        step = "the front page, signed in"
        driver.get(base + "/")
        wait_for(driver, ec.text_to_be_present_in_element((By.CSS_SELECTOR, "nav.account .signed-in"), expected_name),
                 f"{expected_name!r} on the front page")
        set_viewport(driver, *DESKTOP_SHOT)
        screenshot(driver, shots, "front-desktop.png")
        set_viewport(driver, *PHONE)
        check_no_sideways_scroll(driver, "the front page (signed in)")
        screenshot(driver, shots, "front-phone.png")
        set_viewport(driver, *DESKTOP)

        step = "sign out"
        leave_page(driver, driver.find_element(By.ID, "signout-submit"), "signing out")
        account = read_when_ready(
            driver, lambda d: account_text(d) if d.find_elements(By.CSS_SELECTOR, "nav.account a#signin-link") else None,
            'the "Sign in" link again after signing out')
        if expected_name in account:
            raise FlowFailure(f"{expected_name!r} is still in nav.account after signing out")
        driver.get(base + "/")
        wait_for(driver, ec.presence_of_element_located((By.CSS_SELECTOR, "nav.account a#signin-link")),
                 'the "Sign in" link on the front page after signing out')
    except FlowFailure as e:
        raise FlowFailure(f"{step}: {e}")
    except StaleElementReferenceException as e:
        raise FlowFailure(f"{step}: read a page that was being replaced: {e.msg or e}")
    except WebDriverException as e:
        raise FlowFailure(f"{step}: {e.msg or e}")


def main():
    parser = flow_arguments(__doc__)
    parser.add_argument("--expect-name", help="the name the header shows once signed in (default: USER)")
    args = parser.parse_args()
    return run_flow("signin_flow", TOTAL_SECONDS, args.screenshot_dir,
                    lambda driver: run(driver, args.base_url.rstrip("/"), args.user, args.password,
                                       args.expect_name or args.user, args.screenshot_dir))


if __name__ == "__main__":
    sys.exit(main())
