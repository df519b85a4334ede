#!/usr/bin/python3
"""Runs the tag admin page of a running site in headless Chromium, as an admin would.

usage: tags_flow.py BASE_URL USER PASSWORD SCREENSHOT_DIR

USER must have the role admin. The flow signs in from BASE_URL/auth/signin?next=/admin/tags,
waits for the admin page's list, adds the tags "Harbour" (Location) and "Ada" (Character)
through the page's form, renames "Harbour" to "Harbour Quay", makes it an Event and
disables it, then reloads the page and checks that all of it was stored. It saves
screenshots of the page at 1280 px (tags-desktop.png, after the two tags were added) and
390 px width (tags-phone.png, after the changes, with the page checked for sideways
scrolling) into SCREENSHOT_DIR.

Exit status 0 when every step held; 1 with a message naming the failed step otherwise.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import (DESKTOP, PHONE, FlowFailure, check_no_sideways_scroll, flow_arguments,  # noqa: E402
                             run_flow, screenshot, set_viewport, wait_for)
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

TOTAL_SECONDS = 180

# The row of the list whose name field reads arguments[0], if any.
FIND_ROW = """
    const row = [...document.querySelectorAll('#tag-rows .tag-row')]
        .find(r => r.querySelector('input[name=Name]').value === arguments[0]);"""
ROW_NAMED = FIND_ROW + "return row || null;"
# The page draws a row as disabled only for a stored flag.
ROW_SHOWN_DISABLED = FIND_ROW + "return row !== undefined && row.classList.contains('disabled');"


def row_named(driver, name):
    return driver.execute_script(ROW_NAMED, name)


def status_text(driver):
    return driver.find_element(By.ID, "tag-status").text


def wait_for_list(driver):
    wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#tag-admin[data-loaded='true']")
             or d.find_elements(By.CSS_SELECTOR, "#tag-status.error"),
             "the tag list of the admin page")
    if driver.find_elements(By.CSS_SELECTOR, "#tag-status.error"):
        raise FlowFailure(f"the page says: {status_text(driver)!r}")


def wait_for_status(driver, expected, condition, what):
    wait_for(driver, lambda d: (status_text(d) == expected and condition(d)) or
             d.find_elements(By.CSS_SELECTOR, "#tag-status.error"), what)
    if driver.find_elements(By.CSS_SELECTOR, "#tag-status.error"):
        raise FlowFailure(f"the page says: {status_text(driver)!r}")


def add_tag(driver, tag_type, name):
    Select(driver.find_element(By.ID, "tag-add-type")).select_by_value(tag_type)
    field = driver.find_element(By.ID, "tag-add-name")
    field.clear()
    field.send_keys(name)
    driver.find_element(By.ID, "tag-add-submit").click()
    wait_for_status(driver, f"Added {name}.", lambda d: row_named(d, name) is not None,
                    f"{name!r} in the list after adding it")


def describe(row):
    return (row.find_element(By.CSS_SELECTOR, "input[name=Name]").get_attribute("value"),
            Select(row.find_element(By.CSS_SELECTOR, "select[name=Type]")).first_selected_option.text,
            row.find_element(By.CSS_SELECTOR, "input[name=Disabled]").is_selected())


def run(driver, base, user, password, shots):
    step = "sign in on the way to the admin page"
    try:
        driver.get(base + "/auth/signin?next=/admin/tags")
        wait_for(driver, ec.visibility_of_element_located((By.ID, "signin-form")), "the sign-in form")
        driver.find_element(By.ID, "signin-username").send_keys(user)
        driver.find_element(By.ID, "signin-password").send_keys(password)
        driver.find_element(By.ID, "signin-submit").click()
        wait_for(driver, lambda d: d.find_elements(By.ID, "tag-admin") or d.find_elements(By.CSS_SELECTOR, ".form-error"),
                 "the tag admin page after signing in")
        refusal = driver.find_elements(By.CSS_SELECTOR, ".form-error")
        if refusal:
            raise FlowFailure(f"the site refused: {refusal[0].text!r}")

        step = "the admin page's list"
        wait_for_list(driver)
        if driver.find_elements(By.CSS_SELECTOR, "#tag-rows .tag-row"):
            raise FlowFailure("the list is not empty at the start")
        if not driver.find_element(By.ID, "tag-empty").is_displayed():
            raise FlowFailure('an empty list does not say "No tags yet."')

        step = "add two tags"
        add_tag(driver, "Location", "Harbour")
        add_tag(driver, "Character", "Ada")
        names = driver.execute_script(
            "return [...document.querySelectorAll('#tag-rows input[name=Name]')].map(i => i.value)")
        if names != ["Ada", "Harbour"]:
            raise FlowFailure(f"the list reads {names}, not ['Ada', 'Harbour']")
        if driver.find_element(By.ID, "tag-empty").is_displayed():
            raise FlowFailure('"No tags yet." is still shown')
        screenshot(driver, shots, "tags-desktop.png")

        step = "rename, retype and disable a tag"
        row = row_named(driver, "Harbour")
        field = row.find_element(By.CSS_SELECTOR, "input[name=Name]")
        field.clear()
        field.send_keys("Harbour Quay")
        Select(row.find_element(By.CSS_SELECTOR, "select[name=Type]")).select_by_value("Event")
        row.find_element(By.CSS_SELECTOR, "input[name=Disabled]").click()
        row.find_element(By.CSS_SELECTOR, "button.save").click()
        wait_for_status(driver, "Saved Harbour Quay.",
                        lambda d: d.execute_script(ROW_SHOWN_DISABLED, "Harbour Quay"),
                        "the changed tag, disabled, in the list")

        step = "reload the page"
        driver.get(base + "/admin/tags")
        wait_for_list(driver)
        rows = [describe(r) for r in driver.find_elements(By.CSS_SELECTOR, "#tag-rows .tag-row")]
        if rows != [("Ada", "Character", False), ("Harbour Quay", "Event", True)]:
            raise FlowFailure(f"after a reload the list holds {rows}")

        step = "the admin page at phone width"
        set_viewport(driver, *PHONE)
        check_no_sideways_scroll(driver, "the tag admin page")
        screenshot(driver, shots, "tags-phone.png")
        set_viewport(driver, *DESKTOP)
    except FlowFailure as e:
        raise FlowFailure(f"{step}: {e}")
    except WebDriverException as e:
        raise FlowFailure(f"{step}: {e.msg or e}")


def main():
    parser = flow_arguments(__doc__)
    args = parser.parse_args()
    return run_flow("tags_flow", TOTAL_SECONDS, args.screenshot_dir,
                    lambda driver: run(driver, args.base_url.rstrip("/"), args.user, args.password,
                                       args.screenshot_dir))


if __name__ == "__main__":
    sys.exit(main())
