// The texts of the enrolment driver: console lines, dialog and message box texts. All are byte
// texts in Windows-1252 (the euro sign is the byte 0x80), whatever ANSI code page the system
// runs with: the dialog layer shows them converted from that code page.
#ifndef KV_ENROL_TEXTS_H
#define KV_ENROL_TEXTS_H

#include "enrol/vendor_texts.h"

// Console lines, each with its line feed.
inline constexpr char text_welcome_line[] = "Welcome to KESTRA/VONIX Installer\n";
inline constexpr char text_wait_line[] = "Please wait ..\n";
inline constexpr char text_prompt_line[] = "Please enter your BUSINESS email address..\n";

// The prompt dialog's text. "&&" is how a dialog's static text shows one ampersand.
inline constexpr char text_prompt[] =
    "We need your BUSINESS email address to continue installation. EMAIL address will be "
    "ASSOCIATED with this computer and REQUIRED FOR correspondence, support && DOWNLOAD. Please "
    "enter your BUSINESS email to continue :";

inline constexpr char text_success_caption[] =
    "THANK YOU FOR YOUR INTEREST & PURCHASING OUR PRODUCTS. THANK YOU.";
inline constexpr char text_success[] =
    "WE WILL CHECK YOUR PRODUCT OR EVALUATION KEY REQUEST WITHIN 48 HOURS. TO PROCEED FURTHER WE "
    "NEED YOU TO STATE THE LICENSE YOU WANT TO HAVE FOR >>THIS COMPUTER<< IN EMAIL FORM. AFTER "
    "YOU WIRE-TRANSFER THE PRICE FOR REQUESTED FEATURES, WE WILL SEND YOU THE PRODUCT KEY(s) AND "
    "KESTRAVONIX SETUP FILE. 1 DEVELOPMENT LICENSE COST FOR 1 COMPUTER IS 1000\x80. IF THIS IS "
    "YOUR FIRST PURCHASE/REQUEST, WE WILL CONTACT YOU WITHIN 48 HOURS TO SHOW A DEMO TO YOU ABOUT "
    "CAPABILITIES OF KESTRAVONIX/TALIX9.";

// The offline notice carries the caption "ERROR!" but the information icon.
inline constexpr char text_offline_caption[] = "ERROR!";

inline constexpr char text_info_caption[] = "INFO";
inline constexpr char text_cancel[] =
    "You cancelled the installation!! If you need to install it, please start the installer "
    "again.";

// The texts that carry vendor addresses: complete when the program is built, so that no failure
// of the heap can show one cut short.

// "KESTRA/VONIX Installer [<web address>]": the prompt dialog's title.
inline constexpr char text_prompt_title[] =
    "KESTRA/VONIX Installer [" KV_VENDOR_WEB_ADDRESS_LITERAL "]";

// The offline notice, shown when the offline request file stands complete in the folder.
inline constexpr char text_offline_notice[] =
    "We could NOT proceed! There is a UCID[..].TXT file created in the same folder. Please send "
    "this file to us at [" KV_VENDOR_CONTACT_ADDRESS_LITERAL "] or try to reach us at "
    "[" KV_VENDOR_WEB_ADDRESS_LITERAL "]. Thank you.";

// Shown in place of the offline notice when the offline request file could not be made (a
// folder that cannot be written, a full disk): the registration would otherwise be lost
// without a word. Caption "ERROR!", error icon.
inline constexpr char text_offline_failure_notice[] =
    "We could NOT proceed, and the UCID[..].TXT file could NOT be created in this folder. Please "
    "start the installer again from a folder that you can write to, such as your Documents "
    "folder, and send us the file it creates there, or write to us at "
    "[" KV_VENDOR_CONTACT_ADDRESS_LITERAL "] or try to reach us at "
    "[" KV_VENDOR_WEB_ADDRESS_LITERAL "]. Thank you.";

// The text of the notice shown when the prompt dialog fails to appear.
inline constexpr char text_dialog_failure[] =
    "There was an error, Please do contact us on " KV_VENDOR_WEB_ADDRESS_LITERAL " for this.";

#endif
