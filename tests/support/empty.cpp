// Keeps the HTTP test-support library non-empty before its first source lands.
