{
	"patcher": {
		"fileversion": 1,
		"appversion": {
			"major": 8,
			"minor": 6,
			"revision": 0,
			"architecture": "x64",
			"modernui": 1
		},
		"classnamespace": "box",
		"rect": [
			100.0,
			100.0,
			720.0,
			706.0
		],
		"bglocked": 0,
		"openinpresentation": 0,
		"default_fontsize": 12.0,
		"default_fontface": 0,
		"default_fontname": "Arial",
		"gridonopen": 1,
		"gridsize": [
			15.0,
			15.0
		],
		"gridsnaponopen": 1,
		"toolbarvisible": 1,
		"lefttoolbarpinned": 0,
		"toptoolbarpinned": 0,
		"righttoolbarpinned": 0,
		"bottomtoolbarpinned": 0,
		"toolbars_unpinned_last_save": 0,
		"tallnewobj": 0,
		"boxanimatetime": 200,
		"enablehscroll": 1,
		"enablevscroll": 1,
		"devicewidth": 0.0,
		"description": "",
		"digest": "",
		"tags": "",
		"style": "",
		"subpatcher_template": "",
		"assistshowspatchername": 0,
		"showrootpatcherontab": 0,
		"showontab": 0,
		"boxes": [
			{
				"box": {
					"maxclass": "comment",
					"text": "qzmidi",
					"numinlets": 1,
					"numoutlets": 0,
					"patching_rect": [
						10.0,
						10.0,
						400.0,
						30.0
					],
					"linecount": 2,
					"fontsize": 20.0,
					"fontface": 1,
					"id": "obj-1"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "p basic",
					"varname": "basic_tab",
					"numinlets": 0,
					"numoutlets": 0,
					"patching_rect": [
						10.0,
						60.0,
						60.0,
						22.0
					],
					"patcher": {
						"fileversion": 1,
						"appversion": {
							"major": 8,
							"minor": 6,
							"revision": 0,
							"architecture": "x64",
							"modernui": 1
						},
						"classnamespace": "box",
						"rect": [
							0.0,
							26.0,
							720.0,
							666.0
						],
						"bglocked": 0,
						"openinpresentation": 0,
						"default_fontsize": 12.0,
						"default_fontface": 0,
						"default_fontname": "Arial",
						"gridonopen": 1,
						"gridsize": [
							15.0,
							15.0
						],
						"gridsnaponopen": 1,
						"toolbarvisible": 1,
						"lefttoolbarpinned": 0,
						"toptoolbarpinned": 0,
						"righttoolbarpinned": 0,
						"bottomtoolbarpinned": 0,
						"toolbars_unpinned_last_save": 0,
						"tallnewobj": 0,
						"boxanimatetime": 200,
						"enablehscroll": 1,
						"enablevscroll": 1,
						"devicewidth": 0.0,
						"description": "",
						"digest": "",
						"tags": "",
						"style": "",
						"subpatcher_template": "",
						"assistshowspatchername": 0,
						"showontab": 1,
						"boxes": [
							{
								"box": {
									"maxclass": "comment",
									"text": "qzmidi hands the MIDI channel messages it rebuilds from raw bytes to the Quazelle capture program, each stamped with its position in the captured audio.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										15.0,
										690.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-1"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "midiin",
									"numinlets": 1,
									"numoutlets": 1,
									"patching_rect": [
										15.0,
										65.0,
										50.0,
										22.0
									],
									"outlettype": [
										"int"
									],
									"id": "obj-2"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "raw MIDI bytes of the port chosen in midiin's inspector",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										75.0,
										65.0,
										200.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-4"
								}
							},
							{
								"box": {
									"maxclass": "message",
									"text": "144 60 100",
									"numinlets": 2,
									"numoutlets": 1,
									"outlettype": [
										""
									],
									"patching_rect": [
										330.0,
										65.0,
										75.0,
										22.0
									],
									"id": "obj-5"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "click: note on, middle C, velocity 100, and half a second later its note off; iter sends the bytes one integer at a time",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										440.0,
										65.0,
										265.0,
										62.0
									],
									"linecount": 4,
									"id": "obj-8"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "t l b",
									"numinlets": 1,
									"numoutlets": 2,
									"patching_rect": [
										330.0,
										100.0,
										40.0,
										22.0
									],
									"outlettype": [
										"",
										"bang"
									],
									"id": "obj-13"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "delay 500",
									"numinlets": 2,
									"numoutlets": 1,
									"patching_rect": [
										390.0,
										135.0,
										70.0,
										22.0
									],
									"outlettype": [
										"bang"
									],
									"id": "obj-14"
								}
							},
							{
								"box": {
									"maxclass": "message",
									"text": "128 60 0",
									"numinlets": 2,
									"numoutlets": 1,
									"outlettype": [
										""
									],
									"patching_rect": [
										390.0,
										170.0,
										65.0,
										22.0
									],
									"id": "obj-15"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "iter",
									"numinlets": 1,
									"numoutlets": 1,
									"patching_rect": [
										330.0,
										205.0,
										35.0,
										22.0
									],
									"outlettype": [
										""
									],
									"id": "obj-6"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "qzmidi 1",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										240.0,
										60.0,
										22.0
									],
									"id": "obj-3"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "qzmidi 2",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										330.0,
										240.0,
										60.0,
										22.0
									],
									"id": "obj-7"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "qzmidi stamps every message with its frame in the stream of the qzmain~ that owns it: without a running qzmain~ nothing is captured. This one claims the stream once audio is on.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										285.0,
										690.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-16"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "cycle~ 440",
									"numinlets": 2,
									"numoutlets": 1,
									"patching_rect": [
										15.0,
										331.0,
										75.0,
										22.0
									],
									"outlettype": [
										"signal"
									],
									"id": "obj-17"
								}
							},
							{
								"box": {
									"maxclass": "ezdac~",
									"numinlets": 2,
									"numoutlets": 0,
									"patching_rect": [
										200.0,
										326.0,
										45.0,
										45.0
									],
									"id": "obj-18"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "turn audio on: the qzmain~ below then owns the stream, and the messages of both qzmidi go over while capture is open",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										255.0,
										331.0,
										330.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-19"
								}
							},
							{
								"box": {
									"maxclass": "newobj",
									"text": "qzmain~",
									"numinlets": 2,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										386.0,
										60.0,
										22.0
									],
									"id": "obj-20"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Argument: the port, 1 to 8, carried with every message so that the capture program can tell streams apart. With any other port no object is made.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										428.0,
										690.0,
										34.0
									],
									"linecount": 2,
									"id": "obj-10"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Inlet: raw MIDI bytes, one integer each (0 to 255). Channel messages are rebuilt with running status; real-time bytes (248 to 255) are ignored without breaking a message in progress; system exclusive and system common bytes end running status and are not passed on.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										472.0,
										690.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-9"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Nothing arrives until the capture program opens capture and accepts the current audio owner: a qzmain~ must be running with audio on in this user session, since every message is stamped with its frame in that qzmain~'s stream. Only one qzmain~ at a time owns the stream.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										530.0,
										690.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-11"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "If a shared region cannot be opened, the Max console shows \"Quazelle MIDI capture unavailable. Musical output unchanged.\" once, when the object is made; it then swallows its input. Your MIDI elsewhere in the patch is not affected.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										588.0,
										690.0,
										48.0
									],
									"linecount": 3,
									"id": "obj-12"
								}
							}
						],
						"lines": [
							{
								"patchline": {
									"source": [
										"obj-2",
										0
									],
									"destination": [
										"obj-3",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-5",
										0
									],
									"destination": [
										"obj-13",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-13",
										0
									],
									"destination": [
										"obj-6",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-13",
										1
									],
									"destination": [
										"obj-14",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-14",
										0
									],
									"destination": [
										"obj-15",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-15",
										0
									],
									"destination": [
										"obj-6",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-6",
										0
									],
									"destination": [
										"obj-7",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-17",
										0
									],
									"destination": [
										"obj-20",
										0
									]
								}
							},
							{
								"patchline": {
									"source": [
										"obj-17",
										0
									],
									"destination": [
										"obj-20",
										1
									]
								}
							}
						]
					},
					"id": "obj-2"
				}
			},
			{
				"box": {
					"maxclass": "newobj",
					"text": "p ?",
					"varname": "q_tab",
					"numinlets": 0,
					"numoutlets": 0,
					"patching_rect": [
						90.0,
						60.0,
						40.0,
						22.0
					],
					"patcher": {
						"fileversion": 1,
						"appversion": {
							"major": 8,
							"minor": 6,
							"revision": 0,
							"architecture": "x64",
							"modernui": 1
						},
						"classnamespace": "box",
						"rect": [
							0.0,
							26.0,
							720.0,
							722.0
						],
						"bglocked": 0,
						"openinpresentation": 0,
						"default_fontsize": 12.0,
						"default_fontface": 0,
						"default_fontname": "Arial",
						"gridonopen": 1,
						"gridsize": [
							15.0,
							15.0
						],
						"gridsnaponopen": 1,
						"toolbarvisible": 1,
						"lefttoolbarpinned": 0,
						"toptoolbarpinned": 0,
						"righttoolbarpinned": 0,
						"bottomtoolbarpinned": 0,
						"toolbars_unpinned_last_save": 0,
						"tallnewobj": 0,
						"boxanimatetime": 200,
						"enablehscroll": 1,
						"enablevscroll": 1,
						"devicewidth": 0.0,
						"description": "",
						"digest": "",
						"tags": "",
						"style": "",
						"subpatcher_template": "",
						"assistshowspatchername": 0,
						"showontab": 1,
						"boxes": [
							{
								"box": {
									"maxclass": "comment",
									"text": "What the capture program must do",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										15.0,
										690.0,
										20.0
									],
									"linecount": 1,
									"fontface": 1,
									"id": "obj-1"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "qzmidi only offers its messages; a capture program on this computer takes them: Quazelle's own, qzcapture from this package's support folder, or one of yours built on the Quazelle reader library. It opens capture of the audio stream and accepts the qzmain~ that owns it; qzmidi then stamps every message with its port and with the frame of that owner's stream at which it arrived, so that the message lands in the MIDI file at its sample of the WAV. Without a qzmain~ running with audio on, or while capture is closed, messages are not handed over and nothing keeps them: your MIDI plays on, but none of it is captured.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										37.0,
										690.0,
										104.0
									],
									"linecount": 7,
									"id": "obj-2"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Try it",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										155.0,
										690.0,
										20.0
									],
									"linecount": 1,
									"fontface": 1,
									"id": "obj-3"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "1. In the basic tab, turn audio on (click the ezdac~): its qzmain~ becomes the owner.\n2. Open a command prompt and run, to record into your Music folder (Max 8: Max 8 in the path):\n      cd /d \"%USERPROFILE%\\Music\"\n      \"%USERPROFILE%\\Documents\\Max 9\\Packages\\Quazelle\\support\\qzcapture.exe\" -y -d 10\n   (-y replaces the take of the last try: without it qzcapture refuses to overwrite a file, exit status 9, and records nothing.)\n3. While it records, click the note message (or play the keyboard chosen in midiin's inspector).\n4. qzcapture's last lines count the MIDI events and their ports (\"MIDI: 2 events on ports 2\" for one click: the note on and its note off); capture.mid has one track per port, each event at the frame of capture.wav at which it arrived. support\\qzstat.exe shows both shared regions at any time.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										177.0,
										690.0,
										174.0
									],
									"linecount": 8,
									"id": "obj-4"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Console messages",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										365.0,
										690.0,
										20.0
									],
									"linecount": 1,
									"fontface": 1,
									"id": "obj-5"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "\"Quazelle MIDI capture unavailable. Musical output unchanged.\" in the Max console, once, when the object is made: one of the two shared regions (the MIDI one, or the audio one whose position it reads) could not be made or opened, most often because another program holds one of that name with another layout (an older Quazelle), or memory is short. The object then swallows its input; your MIDI elsewhere in the patch plays unchanged. Close that program (or update it), then retype the object or reopen the patch.\nqzcapture counting \"MIDI: 0 events\" means that no message arrived while capture was open: check that audio is on, that support\\qzstat.exe shows an owner, and that midiin gets your keyboard.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										387.0,
										690.0,
										118.0
									],
									"linecount": 8,
									"id": "obj-6"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "One owner",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										519.0,
										690.0,
										20.0
									],
									"linecount": 1,
									"fontface": 1,
									"id": "obj-7"
								}
							},
							{
								"box": {
									"maxclass": "comment",
									"text": "Every qzmidi stamps its messages with the stream of the one qzmain~ that owns it, wherever that qzmain~ is: in this patch, another patch or another Max. Only one qzmain~ at a time owns the stream; another takes over once the owner has had no audio for 1.5 seconds, or at once when it is deleted. The qzmain~ of this help patcher claims the stream when audio is on: close this help patcher before you capture your own patch, or you record its tone.",
									"numinlets": 1,
									"numoutlets": 0,
									"patching_rect": [
										15.0,
										541.0,
										690.0,
										76.0
									],
									"linecount": 5,
									"id": "obj-8"
								}
							}
						],
						"lines": []
					},
					"id": "obj-3"
				}
			}
		],
		"lines": []
	}
}