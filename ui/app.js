// Marks the page as scripted.
document.addEventListener("DOMContentLoaded", () => {
  document.documentElement.classList.add("js");
});
