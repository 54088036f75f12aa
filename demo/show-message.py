#!/usr/bin/env python3
"""Prints what a message file of the pickup folder holds: the envelope, the
headers, the structure of its parts, the text a mail client shows, and each
attachment (text attachments in full)."""
import email
import email.policy
import sys
from pathlib import Path


def show_tree(part, depth: int) -> None:
    name = part.get_filename()
    print("  " * depth + part.get_content_type() + (f"  ({name})" if name else ""))
    if part.is_multipart():
        for child in part.iter_parts():
            show_tree(child, depth + 1)


def show(path: Path) -> None:
    message = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
    print(f"Message file: {path}")
    print(f"Size: {path.stat().st_size} bytes\n")
    for name in ("X-Sender", "X-Receiver", "From", "To", "Subject", "Date"):
        for value in message.get_all(name, []):
            print(f"{name}: {value}")
    print("\nParts:")
    show_tree(message, 1)
    plain = message.get_body(preferencelist=("plain",))
    if plain is not None:
        print("\nText of the message (the plain-text alternative of its HTML):\n")
        print(plain.get_content().strip())
    for attachment in message.iter_attachments():
        data = attachment.get_payload(decode=True) or b""
        print(f"\nAttachment {attachment.get_filename()} ({attachment.get_content_type()}, {len(data)} bytes):\n")
        if attachment.get_content_maintype() == "text":
            print(data.decode("utf-8", errors="replace").strip())


def main() -> int:
    folder = Path(sys.argv[1])
    files = sorted((f for f in folder.glob("*.eml") if not f.name.startswith(".")), key=lambda f: f.stat().st_mtime)
    if not files:
        print(f"No message in {folder}", file=sys.stderr)
        return 1
    show(files[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
