-- Tables of the Quillnest database. The server creates no tables; apply this file with
-- the mariadb client before the first start (scripts/run.sh does) and in tests.

-- Tags that label the archive's pages. `id` holds 24 lower-case hexadecimal digits;
-- names are 1 to 64 bytes, which VARCHAR(64) (counted in characters) always holds.
CREATE TABLE IF NOT EXISTS `tag` (
  `id` VARCHAR(24) NOT NULL,
  `type` VARCHAR(32) NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  `disabled` BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- Everyone who ever signed in through the wiki, with a local role. `id` is the wiki user
-- name. It is compared byte for byte (utf8_bin): under a case- and accent-insensitive
-- collation the wiki's distinct accounts "Bob" and "BOB" or "José" and "Jose" would share
-- one row, and so one local identity.
CREATE TABLE IF NOT EXISTS `user` (
  `id` VARCHAR(255) CHARACTER SET utf8 COLLATE utf8_bin NOT NULL,
  `role` VARCHAR(64) NOT NULL DEFAULT 'member',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;
