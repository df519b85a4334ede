#!/usr/bin/python3
"""Finds pages of a running site in headless Chromium: tags, favourite tags and search.

usage: finding_flow.py BASE_URL USER PASSWORD SCREENSHOT_DIR PHASE

The wiki has one account, so the test runs the flow three times, with USER's local role
set before each phase:

- admin: signs in on the way to BASE_URL/admin/tags and adds the tag "Lighthouse"
  (Location) on the tag admin page.
- member: signs in, writes the page "Keeper's log" with "Lighthouse" ticked among the
  further tags and the word "beacon" in its text, and checks that the page shows the tag
  as a link (finding-page-desktop.png).
- reader: signs in, opens the front page, follows the active tag "Lighthouse" to its page
  and marks it as a favourite there; the front page then lists it among the favourite
  tags, "Pages of my favourite tags" lists the page, and the header's search box finds it
  by "beacon". Screenshots at 1280 px (finding-desktop.png, the favourites) and 390 px
  (finding-phone.png, the search, which must not scroll sideways).

Exit status 0 when every step held; 1 with a message naming the failed step otherwise.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import (DESKTOP, PHONE, FlowFailure, check_no_sideways_scroll, flow_arguments,  # noqa: E402
                             run_flow, screenshot, set_viewport, sign_in, wait_for)
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

TOTAL_SECONDS = 180
TAG = "Lighthouse"
PAGE = "Keeper's log"
BODY = "The *beacon* was lit at dusk, and the keeper wrote it down."


def listed_names(driver):
    return [a.text for a in driver.find_elements(By.CSS_SELECTOR, "article.page h3 a")]


def admin(driver, base, user, password, _shots):
    sign_in(driver, base, user, password, "/admin/tags")
    wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#tag-admin[data-loaded='true']"),
             "the tag list of the admin page")
    Select(driver.find_element(By.ID, "tag-add-type")).select_by_value("Location")
    driver.find_element(By.ID, "tag-add-name").send_keys(TAG)
    driver.find_element(By.ID, "tag-add-submit").click()
    wait_for(driver, lambda d: d.find_element(By.ID, "tag-status").text == f"Added {TAG}.",
             f"the admin page to say it added {TAG}")


def member(driver, base, user, password, shots):
    sign_in(driver, base, user, password, "/pages/new")
    wait_for(driver, ec.visibility_of_element_located((By.ID, "page-form")), "the page form")
    choices = driver.find_elements(By.CSS_SELECTOR, "#page-tags label.tag-choice")
    box = next((c.find_element(By.TAG_NAME, "input") for c in choices if c.text.strip().endswith(TAG)), None)
    if box is None:
        raise FlowFailure(f"the form offers no check box for {TAG}: {[c.text for c in choices]}")
    box.click()
    driver.find_element(By.ID, "page-name-input").send_keys(PAGE)
    driver.find_element(By.ID, "page-body-input").send_keys(BODY)
    driver.find_element(By.ID, "page-save").click()
    wait_for(driver, lambda d: d.find_elements(By.ID, "page-view") or d.find_elements(By.ID, "form-error"),
             "the saved page")
    refusal = driver.find_elements(By.ID, "form-error")
    if refusal:
        raise FlowFailure(f"the site refused the page: {refusal[0].text!r}")
    links = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "#page-tags a.tag")]
    if links != [TAG]:
        raise FlowFailure(f"the page shows the tags {links}, not [{TAG!r}]")
    screenshot(driver, shots, "finding-page-desktop.png")


def reader(driver, base, user, password, shots):
    sign_in(driver, base, user, password, "/")
    step = "follow the active tag"
    try:
        link = wait_for(driver, ec.element_to_be_clickable((By.LINK_TEXT, TAG)), f"the active tag {TAG} on the front page")
        link.click()
        wait_for(driver, ec.presence_of_element_located((By.ID, "tag-pages")), "the tag's page")
        if listed_names(driver) != [PAGE]:
            raise FlowFailure(f"the tag's page lists {listed_names(driver)}, not [{PAGE!r}]")

        step = "mark it as a favourite"
        button = driver.find_element(By.ID, "favourite-submit")
        if button.text != "Add to my favourite tags":
            raise FlowFailure(f"the button reads {button.text!r}")
        button.click()
        wait_for(driver, lambda d: d.find_element(By.ID, "favourite-submit").text == "Remove from my favourite tags",
                 "the tag's page to show it as a favourite")

        step = "the favourites on the front page"
        driver.get(base + "/")
        favourites = wait_for(driver, ec.element_to_be_clickable((By.ID, "favourites-link")),
                              '"Pages of my favourite tags" on the front page')
        tags = [li.text for li in driver.find_elements(By.XPATH, "//h2[text()='Favourite tags']/following-sibling::ul/li")]
        if tags != [TAG]:
            raise FlowFailure(f"the favourite tags read {tags}, not [{TAG!r}]")
        favourites.click()
        wait_for(driver, lambda d: listed_names(d) == [PAGE], f"{PAGE!r} under the favourite tags")
        screenshot(driver, shots, "finding-desktop.png")

        step = "search from the header"
        set_viewport(driver, *PHONE)
        box = driver.find_element(By.ID, "search-input")
        box.clear()
        box.send_keys("beacon")
        driver.find_element(By.ID, "search-submit").click()
        wait_for(driver, lambda d: "q=beacon" in d.current_url and listed_names(d) == [PAGE],
                 f"{PAGE!r} found by the search")
        kept = driver.find_element(By.ID, "search-input").get_attribute("value")
        if kept != "beacon":
            raise FlowFailure(f"the search box holds {kept!r} after the search")
        check_no_sideways_scroll(driver, "the search's answer")
        screenshot(driver, shots, "finding-phone.png")
        set_viewport(driver, *DESKTOP)
    except FlowFailure as e:
        raise FlowFailure(f"{step}: {e}")


PHASES = {"admin": admin, "member": member, "reader": reader}


def main():
    parser = flow_arguments(__doc__)
    parser.add_argument("phase", choices=sorted(PHASES))
    args = parser.parse_args()

    def flow(driver):
        try:
            PHASES[args.phase](driver, args.base_url.rstrip("/"), args.user, args.password, args.screenshot_dir)
        except WebDriverException as e:
            raise FlowFailure(f"{args.phase}: {e.msg or e}")

    return run_flow("finding_flow", TOTAL_SECONDS, args.screenshot_dir, flow)


if __name__ == "__main__":
    sys.exit(main())
